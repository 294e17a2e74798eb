// One headless QApplication per test process, then every test of the executable.
#include "platform/exit.h"
#include "program.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char* argv[])
{
    platform::leaveOpenSslToExit(); // as the program does
    qputenv("QT_QPA_PLATFORM", "offscreen");
    testsupport::useTestTimings();
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
