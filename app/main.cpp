/*
 * Entry point: hands the arguments to ProgramMain and returns its result as the exit code.
 */
#include "app/Project1.h"

int main(int argc, char** argv) {
    return tessary::ProgramMain(argc, argv);
}
