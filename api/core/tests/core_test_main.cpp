// The test program links the library statically: attach it once, as the loader would.
#include "device/vorlik_library.h"

#include <gtest/gtest.h>

namespace {

class library_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(library_attach(GetModuleHandleW(nullptr)));
    }
    void TearDown() override { library_detach(); }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new library_environment);

}  // namespace
