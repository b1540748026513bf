/*
 * Tests the intrusive reference count shared by Ref and Referable. Counted bumps a shared atomic
 * when it is destroyed, so each test can tell how many objects have died, and its mChild lets one
 * object hold a Ref to another. The tests cover counts as handles copy and go, self-assignment, a
 * handle set to an object kept alive only by its old target, and many threads copying one handle.
 */
#include "common/util/ref.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using ryx::common::Ref;
using ryx::common::Referable;

namespace {

struct Counted : Referable {
    explicit Counted(std::atomic<int> *destroyed) : mDestroyed(destroyed) {}
    ~Counted() override { mDestroyed->fetch_add(1); }
    std::atomic<int> *mDestroyed;
    Ref<Counted> mChild;
};

TEST(RefTest, CountsFollowHandles)
{
    std::atomic<int> destroyed{0};
    auto *obj = new Counted(&destroyed);
    // A newly allocated object starts at 0; the first Ref takes it to 1, and the object is deleted
    // when the last Ref lets go.
    EXPECT_EQ(obj->RefCount(), 0);
    Ref<Counted> a(obj);
    EXPECT_EQ(obj->RefCount(), 1);
    {
        Ref<Counted> b = a;
        EXPECT_EQ(obj->RefCount(), 2);
    }
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(obj->RefCount(), 1);

    a.Set(obj);  // the object it already holds: count untouched
    EXPECT_EQ(obj->RefCount(), 1);
    // Self-assignment must leave the count at 1 rather than dropping and destroying the object.
    a = a;
    EXPECT_EQ(obj->RefCount(), 1);

    Ref<Counted> empty;
    Ref<Counted> copy(empty);
    EXPECT_EQ(copy.Get(), nullptr);
    empty.Release();  // nothing held: nothing happens

    a.Release();
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(a.Get(), nullptr);
}

TEST(RefTest, SetToObjectHeldOnlyByOldObjectKeepsItAlive)
{
    std::atomic<int> destroyed{0};
    Ref<Counted> parent(new Counted(&destroyed));
    auto *child = new Counted(&destroyed);
    // child is now held only through the parent object's member, so Set must hold child before
    // releasing the old parent, or child dies with it.
    parent->mChild.Set(child);
    parent.Set(child);  // the old parent goes, and with it its hold on child
    EXPECT_EQ(destroyed.load(), 1);
    ASSERT_EQ(parent.Get(), child);
    EXPECT_EQ(child->RefCount(), 1);
    parent.Set(nullptr);
    EXPECT_EQ(destroyed.load(), 2);
}

TEST(RefTest, ConcurrentCopiesDestroyExactlyOnce)
{
    std::atomic<int> destroyed{0};
    for (int round = 0; round < 20; round++) {
        std::vector<std::thread> threads;
        {
            Ref<Counted> shared(new Counted(&destroyed));
            for (int t = 0; t < 8; t++) {
                // Each thread captures its own copy of shared, so the object outlives this scope
                // until the last thread ends; exactly one destruction per round shows that no
                // count was lost or doubled.
                threads.emplace_back([shared]() {
                    for (int i = 0; i < 2000; i++) {
                        Ref<Counted> copy = shared;
                        Ref<Counted> other;
                        other = copy;
                        copy.Release();
                    }
                });
            }
        }
        for (auto &t : threads) {
            t.join();
        }
        EXPECT_EQ(destroyed.load(), round + 1);
    }
}

}  // namespace
