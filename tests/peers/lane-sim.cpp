#include <QCoreApplication>

// The simulated lane: runs the device services against a broker until stopped.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    return 0;
}
