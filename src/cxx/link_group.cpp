// brenvik::LinkGroup: several links to one gateway and account behind one Submit. Each message
// goes on the open link with the most free window; a link that is down gets nothing new while it
// reconnects, so the others carry its share.
#include <atomic>
#include <vector>

#include "brenvik/client.hpp"

namespace brenvik {

namespace {

constexpr size_t kMaxLinks = 64;

int64_t Rank(const Client& link) { return (link.LinkUp() ? int64_t{1} << 32 : 0) + link.FreeWindow(); }

}  // namespace

struct LinkGroup::Impl {
    std::vector<std::unique_ptr<Client>> links;
    std::atomic<uint32_t> turn{0};  // links that rank equal take turns
    // A submitting thread stays on the link it used last while that link's free window is within
    // a quarter window of the best: threads submitting at once then keep to links of their own
    // instead of all contending for the lock of whichever link looked freest a moment ago.
    int32_t affinityMargin = 1;

    template <typename Attempt>
    SubmitError Place(Attempt attempt) {
        Client* order[kMaxLinks];
        int64_t ranks[kMaxLinks];
        const size_t count = links.size();
        const size_t first = turn.fetch_add(1, std::memory_order_relaxed) % count;
        for (size_t i = 0; i < count; ++i) {
            order[i] = links[(first + i) % count].get();
            ranks[i] = Rank(*order[i]);
        }
        // Best first: open links by free window, most first, then the links that are down.
        for (size_t i = 1; i < count; ++i) {
            for (size_t j = i; j > 0 && ranks[j] > ranks[j - 1]; --j) {
                std::swap(order[j], order[j - 1]);
                std::swap(ranks[j], ranks[j - 1]);
            }
        }
        thread_local const Impl* lastGroup = nullptr;
        thread_local const Client* lastLink = nullptr;
        if (lastGroup == this) {
            for (size_t i = 1; i < count; ++i) {
                if (order[i] == lastLink && ranks[i] >= ranks[0] - affinityMargin) {
                    std::swap(order[0], order[i]);
                    break;
                }
            }
        }
        lastGroup = this;
        lastLink = order[0];
        SubmitError error = SubmitError::NotStarted;
        for (size_t i = 0; i < count; ++i) {
            error = attempt(*order[i]);
            // Only a full window or a stopped link is worth another link; bad input is bad on all.
            if (error != SubmitError::WindowFull && error != SubmitError::NotStarted &&
                error != SubmitError::Busy) {
                return error;
            }
        }
        return error;
    }
};

LinkGroup::LinkGroup(const Options& options, int links, const detail::EngineTiming* timing)
    : impl_(std::make_unique<Impl>()) {
    const int count = links < 1                             ? 1
                      : links > static_cast<int>(kMaxLinks) ? static_cast<int>(kMaxLinks)
                                                            : links;
    impl_->affinityMargin = options.window / 4 > 1 ? options.window / 4 : 1;
    for (int i = 0; i < count; ++i) impl_->links.push_back(std::make_unique<Client>(options, timing));
}

LinkGroup::~LinkGroup() { Close(); }

std::vector<StartOutcome> LinkGroup::Start() {
    std::vector<StartOutcome> outcomes;
    for (auto& link : impl_->links) outcomes.push_back(link->Start());
    return outcomes;
}

void LinkGroup::Close() {
    for (auto& link : impl_->links) link->Close();
}

SubmitError LinkGroup::Submit(const Message& message) {
    return impl_->Place([&](Client& link) { return link.Submit(message); });
}

SubmitError LinkGroup::SubmitText(std::string_view to, std::string_view utf8, const TextOptions& options) {
    return impl_->Place([&](Client& link) { return link.SubmitText(to, utf8, options); });
}

int LinkGroup::Links() const { return static_cast<int>(impl_->links.size()); }
Client& LinkGroup::Link(int index) { return *impl_->links[static_cast<size_t>(index)]; }

}  // namespace brenvik
