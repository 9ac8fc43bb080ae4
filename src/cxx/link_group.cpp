// brenvik::LinkGroup: several links to one gateway and account behind one Submit. Messages go
// round the open links with room in their windows, found in a word of one bit per link, so a
// placement costs the same whatever the number of links and callers; a link that is down gets
// nothing new while it reconnects, and a message it could not send at all goes out on another,
// so the others carry its share and each message still has one outcome.
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "brenvik.h"
#include "brenvik/client.hpp"
#include "cxx/client_impl.h"

namespace brenvik {

namespace {

constexpr size_t kMaxLinks = 64;  // one bit each in the word of links with room
static_assert(kMaxLinks <= 64);

uint64_t Bit(size_t link) { return uint64_t{1} << link; }

// The first link of mask at or after from, going round.
size_t NextOf(uint64_t mask, size_t from) {
    const uint64_t later = from < 64 ? mask & (~uint64_t{0} << from) : 0;
    return static_cast<size_t>(std::countr_zero(later != 0 ? later : mask));
}

// Only a full window or a stopped link is worth another link; bad input is bad on all.
bool WorthAnother(SubmitError error) {
    return error == SubmitError::WindowFull || error == SubmitError::NotStarted ||
           error == SubmitError::Busy || error == SubmitError::LinkDown;
}

}  // namespace

struct LinkGroup::Impl {
    // A submission of the group while it awaits its outcome. A single message keeps a copy, so
    // that it can be placed again when its link gave it up unsent (ERR_SEND_FAILED): message's
    // views point into the entry's own fields, never into the caller's storage, which is gone
    // once Submit has returned.
    struct Held {
        bool used = false;
        bool again = false;  // may be placed again
        int tries = 0;
        int64_t userRef = 0;
        const Client* link = nullptr;
        Message message;
        uint8_t content[255] = {};
        char to[33] = {};  // up to 32 characters on 3.0
        char serviceId[11] = {};
        char srcId[22] = {};
        char linkId[21] = {};
        PartOutcome givenUp;  // the failing link's outcome, handed on if no other link takes it
    };

    // Free held entries, one pool per link: a submitting thread takes from the pool of the link
    // it places on and the outcome gives the entry back to the pool it came from, so the threads
    // of different links do not meet on one lock. Each pool is alone on its cache lines.
    struct alignas(64) Pool {
        std::mutex mutex;
        std::vector<int32_t> free;  // allocated once
    };

    std::vector<std::unique_ptr<Client>> links;
    std::function<void(const SubmitResultView&)> onSubmitResult;
    std::vector<Held> held;  // allocated once; empty when the application polls
    std::unique_ptr<Pool[]> pools;
    size_t perPool = 0;  // held entries of each pool: pool p owns [p * perPool, (p + 1) * perPool)
    std::atomic<uint32_t> nextReference{0};  // long-message references, for all the links
    // Messages a link gave up unsent, placed again by the group's own thread: the failing link's
    // sender goes on at once, and no link's full window is waited for. Stopped, with whatever it
    // still holds handed on, before any link closes.
    std::mutex againMutex;
    std::condition_variable againWake;
    // Held entries to place again, first given up first placed: a ring as long as held, since an
    // entry waits in it at most once.
    std::vector<int32_t> again;
    size_t againHead = 0;
    size_t againCount = 0;
    bool againStop = false;
    std::thread placer;
    std::atomic<bool> closing{false};
    // Links seen logged in with a free window place: a hint, set when one is seen so and cleared
    // when a link turns out full or down, read by every placement.
    alignas(64) std::atomic<uint64_t> withRoom{0};
    std::atomic<uint32_t> turn{0};   // where the next placement starts looking
    std::atomic<uint32_t> probe{0};  // the link the next placement looks at whatever happens
    size_t maxTo = 21;               // the longest destination the group's version takes

    // An entry from the pool of the given link, or another pool's when that one is empty.
    int32_t Hold(size_t preferred, int64_t userRef) {
        const size_t count = perPool == 0 ? 0 : links.size();
        for (size_t n = 0; n < count; ++n) {
            Pool& pool = pools[(preferred + n) % count];
            int32_t index = -1;
            {
                std::lock_guard<std::mutex> hold(pool.mutex);
                if (pool.free.empty()) continue;
                index = pool.free.back();
                pool.free.pop_back();
            }
            Held& h = held[static_cast<size_t>(index)];
            h.used = true;
            h.again = false;
            h.tries = 0;
            h.userRef = userRef;
            h.link = nullptr;
            return index;
        }
        return -1;
    }

    void Release(int32_t index) {
        held[static_cast<size_t>(index)].used = false;
        Pool& pool = pools[static_cast<size_t>(index) / perPool];
        std::lock_guard<std::mutex> hold(pool.mutex);
        pool.free.push_back(index);  // within the reserved capacity
    }

    // Copies text into a field of the entry and returns the view of the copy.
    template <size_t N>
    static std::string_view Keep(char (&field)[N], std::string_view text) {
        std::memset(field, 0, N);
        const size_t length = text.size() < N - 1 ? text.size() : N - 1;
        if (length > 0) std::memcpy(field, text.data(), length);
        return std::string_view(field, length);
    }

    // Makes the entry's message a copy of message that owns every field it sends.
    static void Store(Held& h, const Message& message) {
        h.message = message;
        const size_t length =
            message.content.size() < sizeof h.content ? message.content.size() : sizeof h.content;
        if (length > 0) std::memcpy(h.content, message.content.data(), length);
        h.message.content = std::span<const uint8_t>(h.content, length);
        h.message.to = Keep(h.to, message.to);
        h.message.serviceId = Keep(h.serviceId, message.serviceId);
        h.message.srcId = Keep(h.srcId, message.srcId);
        h.message.linkId = Keep(h.linkId, message.linkId);
    }

    // Places a held message on a link other than the one that gave it up.
    bool PlaceAgain(int32_t index) {
        Held& h = held[static_cast<size_t>(index)];
        const Client* failed = h.link;
        const size_t skip = failed == nullptr ? kMaxLinks : static_cast<size_t>(failed->impl_->linkIndex);
        const SubmitError error = Place(NextTurn(), skip, [&](Client& link, bool) {
            if (&link == failed || !link.LinkUp()) return SubmitError::NotStarted;
            h.link = &link;  // before the submit: its outcome may come at once, on another thread
            return link.impl_->Submit(h.message, 0, index);
        });
        return error == SubmitError::None;
    }

    // The one outcome of a held message, from the copy kept of its last part's outcome. The
    // entry is free for other submissions once released, so the callback gets copies.
    void HandOnGivenUp(int32_t index) {
        Held& h = held[static_cast<size_t>(index)];
        char to[sizeof h.to];
        std::memcpy(to, h.to, sizeof to);
        SubmitResultView outcome;
        outcome.userRef = h.userRef;
        outcome.error = h.givenUp.error;
        outcome.destTerminalId = std::string_view(to, h.message.to.size());
        const PartOutcome part = h.givenUp;
        outcome.parts = std::span<const PartOutcome>(&part, 1);
        Release(index);
        const LinkDriver::CallbackScope inCallback;  // a Close from it must not join this thread
        onSubmitResult(outcome);
    }

    void RunPlacer() {
        std::unique_lock<std::mutex> wait(againMutex);
        for (;;) {
            againWake.wait(wait, [&] { return againStop || againCount > 0; });
            if (againCount == 0) return;
            const int32_t index = again[againHead];
            againHead = (againHead + 1) % again.size();
            --againCount;
            const bool stopping = againStop;
            wait.unlock();
            // With no lock held: the outcome may be handed on from here.
            if (stopping || !PlaceAgain(index)) HandOnGivenUp(index);
            wait.lock();
        }
    }

    void StartPlacer() {
        if (held.empty() || placer.joinable()) return;
        againStop = false;
        closing = false;
        placer = std::thread([this] { RunPlacer(); });
    }

    void StopPlacer() {
        closing = true;
        {
            std::lock_guard<std::mutex> hold(againMutex);
            againStop = true;
        }
        againWake.notify_all();
        if (placer.joinable()) placer.join();
    }

    // The outcome of a held submission, which its link knows by the entry's index, carried in a
    // field of its own beside the application's userRef (see Client::Impl::heldOutcome).
    static void OnHeldOutcome(void* self, int32_t index, const SubmitResultView& view) {
        static_cast<Impl*>(self)->OnResult(index, view);
    }

    void OnResult(int32_t index, const SubmitResultView& view) {
        if (index < 0 || static_cast<size_t>(index) >= held.size() ||
            !held[static_cast<size_t>(index)].used) {
            onSubmitResult(view);  // cannot happen: an entry is held until its outcome
            return;
        }
        Held& h = held[static_cast<size_t>(index)];
        // The outcome freed a place on its link.
        if (h.link != nullptr) Mark(static_cast<size_t>(h.link->impl_->linkIndex), HasRoom(*h.link));
        // Placed again only when no answer came: a gateway's Result is never taken for 5002.
        const bool answered = !view.parts.empty() && view.parts[0].gatewayResult.has_value();
        if (!answered && view.error == ERR_SEND_FAILED && h.again &&
            h.tries + 1 < static_cast<int>(links.size()) && !closing.load()) {
            ++h.tries;
            h.givenUp = view.parts.empty() ? PartOutcome{} : view.parts[0];
            h.givenUp.error = view.error;
            std::lock_guard<std::mutex> hold(againMutex);
            if (!againStop) {
                again[(againHead + againCount++) % again.size()] = index;
                againWake.notify_one();
                return;  // its outcome comes from another link, or from the placer
            }
        }
        SubmitResultView outcome = view;
        outcome.userRef = h.userRef;
        Release(index);
        onSubmitResult(outcome);
    }

    // Logged in with a place free, read from the driver directly: the client's own started
    // flag shares a cache line with its outcome tracker, which every submit and outcome writes.
    static bool HasRoom(const Client& link) { return link.impl_->driver->HasRoom(); }

    // Written only when the bit changes, so that links that keep room cost no shared writes.
    void Mark(size_t link, bool room) {
        const bool marked = (withRoom.load(std::memory_order_relaxed) & Bit(link)) != 0;
        if (room && !marked) withRoom.fetch_or(Bit(link), std::memory_order_relaxed);
        if (!room && marked) withRoom.fetch_and(~Bit(link), std::memory_order_relaxed);
    }

    // Submitting threads each start from a link of their own; a placement that had to pass
    // links over moves the turn past the link it used, so the next goes round from there.
    size_t NextTurn() { return turn.fetch_add(1, std::memory_order_relaxed) % links.size(); }
    SubmitError Placed(size_t from, size_t link, SubmitError error) {
        if (error == SubmitError::None && link != from)
            turn.store(static_cast<uint32_t>(link + 1), std::memory_order_relaxed);
        return error;
    }

    // Places with attempt(link, wait) on links in turn from the link from, never on skip. Links
    // marked with room are tried first, without waiting; each that fails is unmarked, so this
    // costs a few steps whatever the number of links. One link in turn is looked at on every
    // placement, so a link that came up or got room again without an outcome through the group
    // is marked within as many placements as there are links. Only when no link is marked are
    // they all looked at, and then the caller waits for a place on the first open one.
    template <typename Attempt>
    SubmitError Place(size_t from, size_t skip, Attempt attempt) {
        const size_t count = links.size();
        const size_t probed = probe.fetch_add(1, std::memory_order_relaxed) % count;
        Mark(probed, HasRoom(*links[probed]));
        const uint64_t allowed =
            (count == 64 ? ~uint64_t{0} : Bit(count) - 1) & ~(skip < count ? Bit(skip) : 0);
        SubmitError error = SubmitError::LinkDown;
        size_t at = from;
        for (size_t tries = 0; tries < count; ++tries) {
            const uint64_t marked = withRoom.load(std::memory_order_relaxed) & allowed;
            if (marked == 0) break;
            const size_t link = NextOf(marked, at);
            if (HasRoom(*links[link])) {
                error = attempt(*links[link], false);
                if (!WorthAnother(error)) return Placed(from, link, error);
            }
            Mark(link, false);
            at = link + 1;
        }
        for (size_t i = 0; i < count; ++i) {
            const size_t link = (from + i) % count;
            if (link == skip || !HasRoom(*links[link])) continue;
            Mark(link, true);
            error = attempt(*links[link], false);
            if (!WorthAnother(error)) return Placed(from, link, error);
        }
        // Every window full: wait for a place on an open link, the next one should that one
        // close meanwhile. A link closed under the placement says LinkDown, never NotStarted.
        for (size_t i = 0; i < count; ++i) {
            const size_t link = (from + i) % count;
            if (link == skip || !links[link]->LinkUp()) continue;
            error = attempt(*links[link], true);
            if (error != SubmitError::NotStarted && error != SubmitError::LinkDown)
                return Placed(from, link, error);
        }
        return SubmitError::LinkDown;
    }
};

LinkGroup::LinkGroup(const Options& options, int links, const detail::EngineTiming* timing)
    : impl_(std::make_unique<Impl>()) {
    // Outside 1 to 64 links the group has none, and Start says why.
    const int count = links < 1 || links > static_cast<int>(kMaxLinks) ? 0 : links;
    impl_->maxTo = options.version == CmppVersion::V30 ? 32 : 21;
    if (options.onSubmitResult) {
        // The group's own submissions' outcomes pass through it, which may place a message again
        // before handing it on; those of submissions made through Link(i) go straight on.
        impl_->onSubmitResult = options.onSubmitResult;
        const size_t perPool =
            static_cast<size_t>(options.window > 0 && options.window < 4096 ? options.window + 16 : 4112);
        try {
            impl_->held.resize(perPool * static_cast<size_t>(count));
            impl_->again.assign(impl_->held.size(), -1);
            impl_->pools = std::make_unique<Impl::Pool[]>(static_cast<size_t>(count));
            impl_->perPool = perPool;
            for (int p = 0; p < count; ++p) {
                std::vector<int32_t>& free = impl_->pools[static_cast<size_t>(p)].free;
                free.reserve(perPool);
                // Taken from the back: the lowest index first.
                for (size_t i = perPool; i > 0; --i)
                    free.push_back(static_cast<int32_t>(p * perPool + i - 1));
            }
        } catch (const std::bad_alloc&) {
            impl_->held.clear();
            impl_->pools.reset();
            impl_->perPool = 0;  // every Submit is then Busy
        }
    }
    for (int i = 0; i < count; ++i) {
        impl_->links.push_back(std::make_unique<Client>(options, timing));
        Client::Impl& link = *impl_->links.back()->impl_;
        link.nextReference = &impl_->nextReference;
        link.linkIndex = i;
        if (!impl_->held.empty()) {
            link.heldOutcome = &Impl::OnHeldOutcome;
            link.heldOutcomeUser = impl_.get();
        }
    }
}

LinkGroup::~LinkGroup() { Close(); }

std::vector<StartOutcome> LinkGroup::Start() {
    if (impl_->links.empty()) return {StartOutcome{StartResult::InvalidOptions, 0}};
    impl_->StartPlacer();
    std::vector<StartOutcome> outcomes;
    for (auto& link : impl_->links) outcomes.push_back(link->Start());
    for (size_t i = 0; i < impl_->links.size(); ++i) impl_->Mark(i, Impl::HasRoom(*impl_->links[i]));
    return outcomes;
}

void LinkGroup::Close() {
    if (EventDelivery::InsideCallback()) return;  // it would wait for its own thread
    // Nothing is placed again once any link has begun to close: a message put on a drained link
    // would never get its outcome.
    impl_->StopPlacer();
    for (auto& link : impl_->links) link->Close();
}

SubmitError LinkGroup::Submit(const Message& message) {
    if (impl_->links.empty()) return SubmitError::NotStarted;
    if (!impl_->onSubmitResult) {
        return impl_->Place(impl_->NextTurn(), kMaxLinks, [&](Client& link, bool wait) {
            return link.LinkUp() ? link.impl_->Submit(message, wait ? -1 : 0) : SubmitError::LinkDown;
        });
    }
    // What the held copy cannot keep; the link checks the rest.
    if (message.to.size() > impl_->maxTo || message.content.size() > 255 || message.serviceId.size() > 10 ||
        message.srcId.size() > 21 || message.linkId.size() > 20) {
        return SubmitError::InvalidArgument;
    }
    const size_t from = impl_->NextTurn();
    const int32_t index = impl_->Hold(from, message.userRef);
    if (index < 0) return SubmitError::Busy;
    Impl::Held& h = impl_->held[static_cast<size_t>(index)];
    Impl::Store(h, message);
    h.again = true;
    const SubmitError error = impl_->Place(from, kMaxLinks, [&](Client& link, bool wait) {
        if (!link.LinkUp()) return SubmitError::LinkDown;
        h.link = &link;  // before the submit: its outcome may come at once, on another thread
        return link.impl_->Submit(h.message, wait ? -1 : 0, index);
    });
    if (error != SubmitError::None) impl_->Release(index);
    return error;
}

SubmitError LinkGroup::SubmitText(std::string_view to, std::string_view utf8, const TextOptions& options) {
    if (impl_->links.empty()) return SubmitError::NotStarted;
    if (!impl_->onSubmitResult) {
        return impl_->Place(impl_->NextTurn(), kMaxLinks, [&](Client& link, bool) {
            return link.LinkUp() ? link.SubmitText(to, utf8, options) : SubmitError::LinkDown;
        });
    }
    // A text's parts may already be at the gateway when its link breaks: it is not placed again.
    const size_t from = impl_->NextTurn();
    const int32_t index = impl_->Hold(from, options.userRef);
    if (index < 0) return SubmitError::Busy;
    const SubmitError error = impl_->Place(from, kMaxLinks, [&](Client& link, bool) {
        return link.LinkUp() ? link.impl_->SubmitText(to, utf8, options, index) : SubmitError::LinkDown;
    });
    if (error != SubmitError::None) impl_->Release(index);
    return error;
}

bool LinkGroup::Acknowledge(const DeliveryAck& ack) {
    if (ack.link < 0 || static_cast<size_t>(ack.link) >= impl_->links.size()) return false;
    return impl_->links[static_cast<size_t>(ack.link)]->Acknowledge(ack);
}

int LinkGroup::Acknowledge(std::span<const DeliveryAck> acks) {
    // Each run of one link goes to that link whole, its answers written together.
    int written = 0;
    for (size_t at = 0; at < acks.size();) {
        size_t end = at + 1;
        while (end < acks.size() && acks[end].link == acks[at].link) ++end;
        const int32_t link = acks[at].link;
        if (link >= 0 && static_cast<size_t>(link) < impl_->links.size())
            written += impl_->links[static_cast<size_t>(link)]->Acknowledge(acks.subspan(at, end - at));
        at = end;
    }
    return written;
}

int LinkGroup::Links() const { return static_cast<int>(impl_->links.size()); }
Client& LinkGroup::Link(int index) { return *impl_->links[static_cast<size_t>(index)]; }

}  // namespace brenvik
