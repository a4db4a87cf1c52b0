// The main of every test program: the tests run in a private folder (see
// private_folder.hpp), never in the build tree.
#include "support/private_folder.hpp"

#include <gmock/gmock.h>

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    korvi::test::enter_private_folder();
    const int result = RUN_ALL_TESTS();
    korvi::test::leave_private_folder();
    return result;
}
