// The desktop program.
#include "main/programentry.h"

int main(int argc, char **argv) {
    return programentry::RunProgram(argc, argv);
}
