# The operator's public keys (PEM), compiled into the connector as P-256 points. With any, the
# connector installs only patches signed by one of them.
set(TOLVANE_PATCH_KEYS "" CACHE STRING
    "Public keys (PEM files, ';'-separated) that patches must be signed with")

# Writes OUT_DIR/app/patch_keys.h holding the P-256 points of KEYS (a list of PEM files); a
# connector target includes OUT_DIR ahead of everything else.
function(tolvane_patch_keys out_dir keys)
  set(_points "")
  set(_count 0)
  if(keys)
    find_program(TOLVANE_OPENSSL openssl REQUIRED)
  endif()
  # A P-256 SubjectPublicKeyInfo is this fixed header, then the uncompressed point (04, X, Y).
  set(_p256_header "3059301306072a8648ce3d020106082a8648ce3d030107034200")
  foreach(_key IN LISTS keys)
    get_filename_component(_key "${_key}" ABSOLUTE BASE_DIR ${CMAKE_BINARY_DIR})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_key}")
    set(_der ${out_dir}/key_${_count}.der)
    file(MAKE_DIRECTORY ${out_dir})
    execute_process(
      COMMAND ${TOLVANE_OPENSSL} pkey -pubin -in "${_key}" -outform DER -out "${_der}"
      RESULT_VARIABLE _status ERROR_VARIABLE _error)
    if(NOT _status EQUAL 0)
      message(FATAL_ERROR "TOLVANE_PATCH_KEYS: ${_key} is not a public key in PEM: ${_error}")
    endif()
    file(READ "${_der}" _hex HEX)
    file(REMOVE "${_der}")
    string(LENGTH "${_hex}" _length)
    string(SUBSTRING "${_hex}" 0 52 _header)
    if(NOT _length EQUAL 182 OR NOT _header STREQUAL _p256_header)
      message(FATAL_ERROR "TOLVANE_PATCH_KEYS: ${_key} is not a P-256 (prime256v1) public key")
    endif()
    string(SUBSTRING "${_hex}" 52 130 _point)
    string(REGEX REPLACE "(..)" "0x\\1," _point "${_point}")
    string(APPEND _points "    {{${_point}}},\n")
    math(EXPR _count "${_count} + 1")
  endforeach()
  set(TOLVANE_PATCH_KEY_COUNT ${_count})
  set(TOLVANE_PATCH_KEY_POINTS "${_points}")
  configure_file(${CMAKE_SOURCE_DIR}/app/patch_keys.h.in ${out_dir}/app/patch_keys.h @ONLY)
endfunction()

# tolvane_connector_executable(NAME KEYS DIR [TESTING] [WIN32] [SOURCES ...] [INCLUDES ...]
# [LIBS ...]): a connector from DIR's connector.cpp and its shipped main.cpp (with TESTING, the
# tests' testing_main.cpp instead), with the patch keys KEYS compiled in. Each platform folder
# wraps it as tolvane_add_connector with what its build adds.
function(tolvane_connector_executable name keys dir)
  cmake_parse_arguments(PARSE_ARGV 3 arg "TESTING;WIN32" "" "SOURCES;INCLUDES;LIBS")
  set(_main main.cpp)
  if(arg_TESTING)
    set(_main testing_main.cpp)
  endif()
  set(_kind)
  if(arg_WIN32)
    set(_kind WIN32)
  endif()
  add_executable(${name} ${_kind} ${dir}/${_main} ${dir}/connector.cpp ${arg_SOURCES})
  tolvane_patch_keys(${CMAKE_CURRENT_BINARY_DIR}/${name}-keys "${keys}")
  target_include_directories(${name} BEFORE PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${name}-keys
                             ${arg_INCLUDES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
endfunction()
