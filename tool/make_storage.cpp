// make-storage: compiles rule sources into images and checks them.

#include "commands.h"

int main(int argc, char** argv) { return run_command(argc, argv); }
