// Answering deliveries once they are stored, off the store's writer thread.
#include "sending/delivery_answers.h"

#include <algorithm>

#include "sending/report_matching.h"

namespace brenvik::relay {

DeliveryAnswers::DeliveryAnswers(std::function<void(std::span<const DeliveryAck>)> answer)
    : answer_(std::move(answer)) {
    thread_ = std::thread([this] { Run(); });
}

DeliveryAnswers::~DeliveryAnswers() { Stop(); }

std::function<void()> DeliveryAnswers::WhenStored(std::span<const DeliveryAck> acks) {
    return [shared = shared_, acks = std::vector<DeliveryAck>(acks.begin(), acks.end())] {
        bool wake = false;
        {
            std::lock_guard<std::mutex> hold(shared->mutex);
            if (shared->stopping) return;
            // Woken only on the step from none due to some: the thread takes all of them at once.
            wake = shared->due.empty();
            shared->due.insert(shared->due.end(), acks.begin(), acks.end());
        }
        if (wake) shared->wake.notify_one();
    };
}

void DeliveryAnswers::Stop() {
    {
        std::lock_guard<std::mutex> hold(shared_->mutex);
        shared_->stopping = true;
        shared_->due.clear();
    }
    shared_->wake.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DeliveryAnswers::Run() {
    std::vector<DeliveryAck> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(shared_->mutex);
            shared_->wake.wait(hold, [this] { return shared_->stopping || !shared_->due.empty(); });
            if (shared_->stopping) return;
            batch.clear();
            batch.swap(shared_->due);
        }
        std::stable_sort(batch.begin(), batch.end(),
                         [](const DeliveryAck& a, const DeliveryAck& b) { return a.link < b.link; });
        Guarded("answering deliveries", [&] { answer_(batch); });
    }
}

}  // namespace brenvik::relay
