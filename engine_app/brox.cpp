// The engine program: everything runs in the engine library.
#include "Globals.h"

int main(int argc, char** argv) { return Globals::GlobalRun(argc, argv); }
