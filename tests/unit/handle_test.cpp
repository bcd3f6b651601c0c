// handle_test.cpp: the handle owner over a fake system: each handle closed exactly once, by the
// owner that holds it last or by the abnormal end, and nothing left behind by an owner that is gone.
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <utility>

#include "fake_sys.hpp"
#include "platform.hpp"

namespace {

constexpr const char16_t* libraries[] = {u"kernel32.dll"};
enum : size_t { CloseHandle_, Missing_ };
constexpr platform::Procedure procedures[] = {{0, "CloseHandle"}, {0, "MissingProcedure"}};
using Procs = platform::Procedures<FakeSys, 1, 2>;
using Owner = platform::UniqueHandle<Procs, CloseHandle_>;

void* handle(uintptr_t value) { return reinterpret_cast<void*>(value); }

int32_t fake_CloseHandle(void* h) {
    FakeSys::current->log("CloseHandle " + std::to_string(reinterpret_cast<uintptr_t>(h)));
    return 1;
}

struct HandleOwner : ::testing::Test {
    FakeSys sys;
    Procs procs{sys, libraries, procedures};

    void SetUp() override { sys.provide("kernel32.dll", "CloseHandle", reinterpret_cast<void*>(&fake_CloseHandle)); }

    // A resolution that cannot succeed: the abnormal end, as a program meets it.
    static int fail_in(Procs& table) {
        try {
            table.get<void (*)()>(Missing_)();
        } catch (const FakeExit& e) {
            return e.status;
        }
        return -1;
    }

    // The closes and the exit, in order: what the contract is about.
    std::vector<std::string> closes() const {
        std::vector<std::string> out;
        for (const std::string& c : sys.calls)
            if (c.starts_with("CloseHandle") || c.starts_with("ExitProcess")) out.push_back(c);
        return out;
    }
};

using Calls = std::vector<std::string>;

// Memory that owners are made in and ended in by hand, so that a later owner takes the very
// place of an earlier one.
struct Slot {
    alignas(Owner) unsigned char bytes[sizeof(Owner)];
    Owner& make(Procs& table, void* h) { return *new (bytes) Owner(table, h); }
    void end() { std::launder(reinterpret_cast<Owner*>(bytes))->~Owner(); }
};

TEST_F(HandleOwner, ClosesOnceWhenItLetsGo) {
    {
        Owner owner(procs, handle(7));
        owner.reset();
        owner.reset();
    }
    {
        Owner given_away(procs, handle(8));
        EXPECT_EQ(given_away.release(), handle(8));
    }
    { Owner empty(procs, nullptr); }
    EXPECT_EQ(closes(), (Calls{"CloseHandle 7"}));
}

TEST_F(HandleOwner, AMoveHandsTheHandleOnAndTheOneAlreadyHeldIsClosed) {
    {
        Owner first(procs, handle(1));
        Owner second(std::move(first));
        EXPECT_EQ(first.get(), nullptr);
        EXPECT_EQ(second.get(), handle(1));
        Owner third(procs, handle(3));
        third = std::move(second);
        EXPECT_EQ(closes(), (Calls{"CloseHandle 3"}));
        Owner& same = third;
        third = std::move(same);
        EXPECT_EQ(third.get(), handle(1));
    }
    EXPECT_EQ(closes(), (Calls{"CloseHandle 3", "CloseHandle 1"}));
}

TEST_F(HandleOwner, TheAbnormalEndClosesWhatEveryLiveOwnerHoldsAndNothingElse) {
    Owner first(procs, handle(1));
    Owner second(procs, handle(2));
    auto gone = std::make_unique<Owner>(procs, handle(3));
    gone.reset();
    auto moved_from = std::make_unique<Owner>(procs, handle(4));
    Owner holder(std::move(*moved_from));
    Owner released(procs, handle(5));
    released.release();
    EXPECT_EQ(fail_in(procs), 2);
    const Calls expected = {"CloseHandle 3", "CloseHandle 4", "CloseHandle 2", "CloseHandle 1", "ExitProcess 2"};
    EXPECT_EQ(closes(), expected);
    // Closed already: the owners close nothing more as they go.
    moved_from.reset();
    first.reset();
    second.reset();
    holder.reset();
    EXPECT_EQ(closes(), expected);
}

// The memory of an owner that is gone may hold a live owner of another table by then. A
// registration left behind would make the first table's abnormal end close that owner's handle.
TEST_F(HandleOwner, AnOwnerThatIsGoneLeavesNoRegistrationBehind) {
    Procs other{sys, libraries, procedures};
    Slot slot;
    slot.make(procs, handle(1));
    slot.end();
    slot.make(other, handle(2));
    EXPECT_EQ(fail_in(procs), 2);
    slot.end();
    EXPECT_EQ(closes(), (Calls{"CloseHandle 1", "ExitProcess 2", "CloseHandle 2"}));
}

TEST_F(HandleOwner, WithoutTheCloseProcedureTheAbnormalEndStillExits) {
    sys.libraries["kernel32.dll"].erase("CloseHandle");
    Owner owner(procs, handle(9));
    EXPECT_EQ(fail_in(procs), 2);
    EXPECT_EQ(closes(), (Calls{"ExitProcess 2"}));
    owner.reset();
}

}  // namespace
