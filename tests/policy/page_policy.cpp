// Prints the content security policy of a page built for the service at the host (and port)
// given, or at the build's own service host.

#include <cstdio>

#include "context/app_context.h"

int main(int argc, char** argv) {
  const char* host = argc > 1 ? argv[1] : VELMORA_SERVICE_HOST;
  std::puts(velmora::context::page_content_policy(host).c_str());
  return 0;
}
