// tolvane: the connector for Linux, as it ships (see connector.cpp).
#include "platform/posix/connector.h"

int main(int argc, char** argv) {
  return tolvane::RunConnector(argc, argv, {});
}
