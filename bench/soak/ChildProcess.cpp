/*
 * The child gets SIGKILL when the parent dies; the getppid check covers a parent that was already
 * gone before prctl.
 */
#include "ChildProcess.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

void ChildProcess::setupChildProcess()
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1)
        ::_exit(1);
}
