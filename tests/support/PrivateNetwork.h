#pragma once

#include <QString>

// A network of the process's own: a new network namespace with only its loopback, up. A lane's
// cameras then take 127.0.0.11 to 127.0.0.14 at port 80, where the terminal calls them, and its
// broker and servers their fixed ports, without meeting another lane on the same machine, and
// nothing the process starts can reach beyond it. Needs root (or CAP_SYS_ADMIN); call it before
// any thread is started: the threads and the programs started afterwards share it.
class PrivateNetwork {
public:
    // False, with the reason, when the namespace cannot be made.
    static bool enter(QString* error);
};
