#pragma once

#include <QString>

class FakeCommands;

// A fake `xrandr` among the fake host commands: "--verbose" prints a screen
// with the output "HDMI-1" and its brightness, "--output HDMI-1 --brightness
// F" stores F. State keys: "brightness" (the factor as text, default "1.00")
// and "output" (the connected output's name, default "HDMI-1"; any other name
// makes the query find nothing). FakeCommands' modes make it fail, print
// garbage or hang.
class FakeXrandr
{
public:
    static bool install(FakeCommands& commands);
    static QString brightness(const FakeCommands& commands);
    static void setBrightness(FakeCommands& commands, const QString& factor);
    static void setOutput(FakeCommands& commands, const QString& name);
};
