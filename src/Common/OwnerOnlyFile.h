#pragma once

#include <QString>

// A file that holds secrets (the broker password, the PIN, the API key) is readable and
// writable by the program's owner only. Qt's settings class rewrites a file through a new one
// that takes over the old file's mode, so a file made owner-only before the first write stays so.
class OwnerOnlyFile {
public:
    enum class Outcome {
        Missing, // no file: nothing done
        Unchanged, // owner-only already
        Created, // made empty, owner-only
        Tightened, // the group's and others' permissions taken away
        Failed,
    };

    // Takes the group's and others' permissions away from an existing regular file.
    static Outcome tighten(const QString& path);
    // The same, and a missing file is created empty and owner-only (with its directory).
    static Outcome create(const QString& path);
};
