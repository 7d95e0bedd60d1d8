// The start of the tests that use the store in their own process: the data
// files are the store, as the program's own start chooses them.
#include <gtest/gtest.h>

#include "store/files_backend.h"

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    use_backend(file_backend());
    return RUN_ALL_TESTS();
}
