/*
 * Installs a shell-script xrandr among the fake commands and reads or presets its state. Both the
 * script and the static helpers use the state files "brightness" and "output" of the command name
 * below. That lets a test set the output or brightness before a run and read back what the code
 * under test wrote.
 */
#include "support/FakeXrandr.h"

#include "support/FakeCommands.h"

namespace {

// The command's name, which is also the key under which FakeCommands keeps its state and call
// records.
const QString Name = QStringLiteral("xrandr");

} // namespace

bool FakeXrandr::install(FakeCommands& commands)
{
    // The script falls back to "HDMI-1" and "1.00" when the state files are missing. A query only
    // succeeds for an output equal to the stored name.
    return commands.addScript(Name, QStringLiteral(R"SH(
case "$1" in
  --verbose)
    printf 'Screen 0: minimum 320 x 200, current 1024 x 600, maximum 16384 x 16384\n'
    printf '%s connected primary 1024x600+0+0 (0x46) normal (normal left inverted right x axis y axis) 154mm x 86mm\n' "$(fake_get output HDMI-1)"
    printf '\tIdentifier: 0x42\n\tTimestamp:  21216\n\tSubpixel:   unknown\n'
    printf '\tGamma:      1.0:1.0:1.0\n'
    printf '\tBrightness: %s\n' "$(fake_get brightness 1.00)"
    printf '\tClones:    \n\tCRTC:       0\n'
    printf '  1024x600 (0x46) 49.000MHz +HSync -VSync *current +preferred\n'
    printf 'DP-1 disconnected (normal left inverted right x axis y axis)\n'
    ;;
  --output)
    if [ "$2" != "$(fake_get output HDMI-1)" ]; then
      echo "warning: output $2 not found; ignoring" >&2
      exit 1
    fi
    if [ "$3" != --brightness ] || [ -z "$4" ]; then
      echo "xrandr: bad arguments" >&2
      exit 1
    fi
    printf '%s' "$4" > "$FAKE_STATE/brightness"
    ;;
  *)
    echo "xrandr: unrecognized option '$1'" >&2
    exit 1
    ;;
esac
)SH"));
}

QString FakeXrandr::brightness(const FakeCommands& commands)
{
    const QString stored = commands.state(Name, QStringLiteral("brightness"));
    // Keeps the script's own default, so an unset state reads as "1.00" from both sides.
    return stored.isEmpty() ? QStringLiteral("1.00") : stored;
}

void FakeXrandr::setBrightness(FakeCommands& commands, const QString& factor)
{
    // Writes the same file that a "--brightness" run writes, so the next "--verbose" run prints
    // this value.
    commands.setState(Name, QStringLiteral("brightness"), factor);
}

void FakeXrandr::setOutput(FakeCommands& commands, const QString& name)
{
    commands.setState(Name, QStringLiteral("output"), name);
}
