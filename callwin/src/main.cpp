/*
 * Passes the arguments to win::main, whose result becomes the exit status.
 */
#include "win.h"

int main(int argc, char** argv) {
    return win::main(argc, argv);
}
