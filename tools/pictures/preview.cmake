# Writes a 4x PNG beside every generated picture (icons give one PNG per image).
file(GLOB _pictures ${DIR}/*.bmp ${DIR}/*.ico ${DIR}/*.cur)
foreach(_picture IN LISTS _pictures)
  get_filename_component(_name ${_picture} NAME_WE)
  get_filename_component(_ext ${_picture} EXT)
  string(REPLACE "." "" _ext ${_ext})
  execute_process(COMMAND ${CONVERT} ${_ext}:${_picture} -scale 400% ${DIR}/${_name}.png
                  RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "convert failed on ${_picture}")
  endif()
endforeach()
