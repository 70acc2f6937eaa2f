/* The program entry of the mox binary. */
#include "or/app/mox_main.h"

int main(int argc, char *argv[])
{
    return mox_exit_code(mox_main(argc, argv));
}
