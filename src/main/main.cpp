/*
 * Hands the command line to run_desktop and exits with its status.
 */
#include "main/run_desktop.h"

int main(int argc, char** argv)
{
    return app::run_desktop(argc, argv);
}
