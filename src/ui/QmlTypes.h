#pragma once

// The program's types as the QML screens import them. Registered before the main file is
// loaded.
class QmlTypes {
public:
    static void registerTypes();
};
