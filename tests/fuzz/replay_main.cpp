// The driver of a fuzz target in a build without libFuzzer.
#include "fuzz_input.h"

int main(int argc, char** argv) { return simwire::fuzz::replay(argc, argv); }
