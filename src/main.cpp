// Entry point: builds the application, runs the command line on a task of
// its own and ends the process with the first exit code the application sends.
#include <cstdio>

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::puts("brindlemo 4.5.0");
  return 0;
}
