/*
 * Passes the command line to run and returns its result as the exit status.
 */
#include "app/startup.h"

int main(int argc, char** argv) { return tarvo::run(argc, argv); }
