// What a LinkSession hands out: the engine's own event shapes, in the order they happened. The
// session only collects them; the driver takes them (TakeEvents) after the session call returns
// and hands them on with no lock held, so a callback may call back into the session's driver.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/engine_event.h"
#include "engine/link_events.h"

namespace brenvik {

struct SessionEvent {
    enum class Kind : uint8_t {
        Engine,  // engine: a submission's outcome, a delivered message or a report
        Link,    // link: what the link did (the C++ interface's OnLinkEvent)
    };
    Kind kind = Kind::Engine;
    LinkEvent link;
    EngineEvent engine;
};

// Where a window's outcomes go: the session's events, or a batch of the threads' window. The
// event is added, its record then filled by the window.
class OutcomeSink {
public:
    virtual EngineEvent& AddEngine() = 0;

protected:
    ~OutcomeSink() = default;
};

// The events of the calls since the last take. Storage is kept across takes (the driver swaps
// in its emptied vector), so a steady flow allocates nothing.
class SessionEvents final : public OutcomeSink {
public:
    void Reserve(size_t count) { events_.reserve(count); }
    EngineEvent& AddEngine() override {
        SessionEvent& event = events_.emplace_back();
        event.kind = SessionEvent::Kind::Engine;
        return event.engine;
    }
    void AddLink(const LinkEvent& link) {
        SessionEvent& event = events_.emplace_back();
        event.kind = SessionEvent::Kind::Link;
        event.link = link;
    }
    bool Empty() const { return events_.empty(); }
    size_t Size() const { return events_.size(); }
    EngineEvent* Last() { return events_.empty() ? nullptr : &events_.back().engine; }
    const SessionEvent& At(size_t i) const { return events_[i]; }
    // The events go to into (emptied first), and into's storage stays here for the next ones.
    void TakeInto(std::vector<SessionEvent>& into) {
        into.clear();
        into.swap(events_);
    }

private:
    std::vector<SessionEvent> events_;
};

}  // namespace brenvik
