// brenvik::LinkGroup: several links to one gateway and account behind one Submit. Each message
// goes on the open link with the most free window; a link that is down gets nothing new while it
// reconnects, so the others carry its share.
#include <vector>

#include "brenvik/client.hpp"

namespace brenvik {

struct LinkGroup::Impl {
    std::vector<std::unique_ptr<Client>> links;

    // Links in the order to try: open links by free window, most first, then the rest.
    template <typename Attempt>
    SubmitError Place(Attempt attempt) {
        Client* order[64];
        const size_t count = links.size() < 64 ? links.size() : 64;
        for (size_t i = 0; i < count; ++i) order[i] = links[i].get();
        const auto rank = [](const Client* c) { return (c->LinkUp() ? 1 << 24 : 0) + c->FreeWindow(); };
        for (size_t i = 1; i < count; ++i) {
            for (size_t j = i; j > 0 && rank(order[j]) > rank(order[j - 1]); --j)
                std::swap(order[j], order[j - 1]);
        }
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
    const int count = links < 1 ? 1 : links > 64 ? 64 : links;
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
