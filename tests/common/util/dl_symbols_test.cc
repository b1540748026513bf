// The run-time binder shared by the library bindings, against the C library.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/util/dl_symbols.h"

namespace ryx::common {
namespace {

using StrlenFn = size_t (*)(const char *);
using StrcmpFn = int (*)(const char *, const char *);

TEST(DlSymbols, BindsInOrderAndStopsAtTheFirstMissingName)
{
    // RTLD_NOLOAD returns a handle only for a library that is already loaded, and loads nothing
    // itself.
    void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(libc, nullptr);
    StrlenFn length = nullptr;
    // Starts non-null so the test can see that the failed lookup clears it.
    StrlenFn missing = reinterpret_cast<StrlenFn>(&strlen);  // must be cleared
    StrcmpFn compare = nullptr;
    std::string error;
    const char *name = BindDlSymbols(libc,
                                     {DlSymbol::Plain(length, "strlen"), DlSymbol::Published(missing, "ryx_no_such"),
                                      DlSymbol::Plain(compare, "strcmp")},
                                     &error);
    // BindDlSymbols returns the name of the first row it could not bind, or null when every row
    // bound.
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "ryx_no_such");
    EXPECT_NE(error.find("ryx_no_such"), std::string::npos) << error;
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("four"), 4u);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(compare, nullptr);  // rows after the miss are not tried

    // Binding just the remaining row succeeds, so null comes back and the slot is filled.
    EXPECT_EQ(BindDlSymbols(libc, {DlSymbol::Plain(compare, "strcmp")}, &error), nullptr);
    ASSERT_NE(compare, nullptr);
    EXPECT_EQ(compare("a", "a"), 0);
    dlclose(libc);
}

TEST(DlSymbols, NothingLoadedNamesTheFirstRowWithoutLoaderText)
{
    StrlenFn length = reinterpret_cast<StrlenFn>(&strlen);
    std::string error = "stale";
    // With a null handle the first row is reported and its slot cleared. The error text is emptied
    // rather than left "stale".
    EXPECT_STREQ(BindDlSymbols(nullptr, {DlSymbol::Plain(length, "strlen")}, &error), "strlen");
    EXPECT_EQ(length, nullptr);
    EXPECT_TRUE(error.empty());
}

}  // namespace
}  // namespace ryx::common
