/*
 * Fixes the exact texts an error gives as context is wrapped around it, and checks that its code
 * survives wrapping and that the try macro hands failures to the caller.
 */
#include "base/error.hpp"

#include <cerrno>

namespace ozra {
namespace {

TEST(Error, ChainAndReportForms) {
    Error one("disk full");
    EXPECT_EQ(one.report(), "Error: disk full");

    Error two = Error("disk full").context("writing mining.json");
    EXPECT_EQ(two.message(), "writing mining.json");
    EXPECT_EQ(two.chain(), "writing mining.json: disk full");
    EXPECT_EQ(two.report(), "Error: writing mining.json\n\nCaused by:\n    disk full");

    // Causes are numbered from 0, outermost first, once there are two or more; the single cause
    // above stays unnumbered.
    Error three = Error("disk full").context("writing mining.json").context("saving preference");
    EXPECT_EQ(three.report(),
              "Error: saving preference\n\nCaused by:\n    0: writing mining.json\n    1: disk full");
}

TEST(Error, CodeSurvivesContext) {
    Error e = Error("database disk image is malformed", {ErrorCode::Domain::sqlite, 11}).context("opening");
    EXPECT_EQ(e.code().domain, ErrorCode::Domain::sqlite);
    EXPECT_EQ(e.code().value, 11);
}

Outcome<int> parse_positive(int v) {
    if (v <= 0) return fail("not positive");
    return v;
}

Outcome<int> doubled(int v) {
    // On success the macro yields the value, so 4 gives 8. On failure it returns from this
    // function with the context in front, and the doubling is never reached.
    int x = OZRA_TRY_CONTEXT(parse_positive(v), "doubling " + std::to_string(v));
    return 2 * x;
}

TEST(Error, TryMacrosPropagate) {
    EXPECT_EQ(*doubled(4), 8);
    auto r = doubled(-1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "doubling -1: not positive");
}

TEST(OsError, NamesTheSystemTextAndKeepsTheCode) {
    // The message joins the system's text with the number, and the code keeps that number for
    // callers that branch on it.
    const Error error = os_error(ENOENT);
    EXPECT_EQ(error.message(), "No such file or directory (os error 2)");
    EXPECT_EQ(error.code().domain, ErrorCode::Domain::os);
    EXPECT_EQ(error.code().value, ENOENT);
}

}  // namespace
}  // namespace ozra
