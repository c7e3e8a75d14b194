/*
 * Starts the server through ServerMain with only its standard arguments.
 */
#include "server/server.h"

int main(int argc, char** argv) {
  return tolvane::patchd::ServerMain(argc, argv);
}
