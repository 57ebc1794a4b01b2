/*
 * Publishes network services through the Avahi daemon for callers that are coroutines. Each public
 * call wraps its work in a job with a promise, posts the job to a worker's loop thread and
 * suspends on the future; an outcome that carries error text becomes a ZeroconfError. On the loop
 * thread a job creates the client on demand and stores an entry per registration, and the group
 * callback, a timeout or a lost client later settles the entry's promise. Work that would free
 * Avahi objects from within a client or group callback goes back through the same job queue.
 */
#include "host/plugins/avahi_zeroconf_registrar.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelmor {

namespace {
// What a call answers: the registration, or the platform's error text.
struct Outcome {
    ZeroconfRegistration registration = 0;
    std::optional<std::string> error;
};
using OutcomePromise = std::shared_ptr<QPromise<Outcome>>;

// A promise is settled once: callers either clear the entry's promise as they pass it on or erase
// the entry right after.
void settle(const OutcomePromise& promise, Outcome outcome) {
    promise->addResult(std::move(outcome));
    promise->finish();
}

// The promise is shared because it travels inside a std::function, which must be copyable, while
// QPromise can only be moved.
std::pair<OutcomePromise, QFuture<Outcome>> makePromise() {
    auto promise = std::make_shared<QPromise<Outcome>>();
    QFuture<Outcome> future = promise->future();
    promise->start();
    return {promise, future};
}

// Avahi prepends; the daemon announces the entries in list order, so build it back to front.
AvahiStringList* txtList(const ZeroconfService& service) {
    AvahiStringList* list = nullptr;
    // With entries a, b the loop prepends b, then a, and the list reads a, b. The value goes in
    // with its length, so it may hold zero bytes.
    for (auto it = service.txt.rbegin(); it != service.txt.rend(); ++it) {
        list = avahi_string_list_add_pair_arbitrary(
            list, it->first.c_str(), reinterpret_cast<const std::uint8_t*>(it->second.data()),
            it->second.size());
    }
    return list;
}
}  // namespace

// Owns the Avahi poll loop, the client and the entry groups; everything of Avahi is touched on
// its thread only. Other threads hand it jobs through a queue and an eventfd that the loop
// watches.
class AvahiZeroconfRegistrar::Worker {
public:
    explicit Worker(std::chrono::milliseconds establishTimeout)
        : establishTimeout_(establishTimeout) {
        poll_ = avahi_simple_poll_new();
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (poll_ && wakeFd_ >= 0) {
            const AvahiPoll* api = avahi_simple_poll_get(poll_);
            wakeWatch_ = api->watch_new(api, wakeFd_, AVAHI_WATCH_IN, &Worker::onWake, this);
        }
        // The thread exists only if the poll, the eventfd and the watch all do, so a joinable
        // thread is the sign that setup succeeded.
        if (wakeWatch_) thread_ = std::thread([this] { avahi_simple_poll_loop(poll_); });
    }

    ~Worker() {
        if (thread_.joinable()) {
            // The teardown is itself a job, as Avahi objects belong to the loop thread. Jobs
            // queued earlier run first; the poll is freed only after the join, when no loop uses
            // it.
            post([this] { shutDown(); });
            thread_.join();
        }
        if (poll_) avahi_simple_poll_free(poll_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    bool running() const { return thread_.joinable(); }

    // Also used on the loop thread itself, to put work off until an Avahi callback has returned.
    // The job is queued before the eventfd is written, so the wake-up finds it. Writes add up:
    // three posts before the loop wakes leave a count of 3, and one wake-up runs all three jobs.
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    }

    void registerService(ZeroconfRegistration id, const ZeroconfService& service,
                         const OutcomePromise& promise) {
        // On failure the promise has already been settled with the reason.
        if (!ensureClient(promise)) return;
        auto entry = std::make_unique<Entry>();
        entry->owner = this;
        entry->id = id;
        entry->promise = promise;
        entry->service = service;
        const AvahiPoll* api = avahi_simple_poll_get(poll_);
        struct timeval deadline;
        // The clock starts before publishing, so the limit also covers the wait for a daemon that
        // is not yet running.
        avahi_elapse_time(&deadline, static_cast<unsigned>(establishTimeout_.count()), 0);
        entry->timeout = api->timeout_new(api, &deadline, &Worker::onEstablishTimeout, entry.get());
        // The map holds entries by pointer, so the address given to the Avahi callbacks stays
        // valid until the entry is erased.
        Entry& added = *entries_.emplace(id, std::move(entry)).first->second;
        // A daemon that is still claiming its host name takes services once it is done.
        if (avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) publish(added);
    }

    // An id that is not found still answers success: the registration may already have ended
    // through a collision or a lost daemon.
    void unregisterService(ZeroconfRegistration id, const OutcomePromise& promise) {
        auto it = entries_.find(id);
        if (it != entries_.end()) {
            Entry& entry = *it->second;
            if (entry.promise) settle(entry.promise, {0, "withdrawn before it was announced"});
            entries_.erase(it);  // frees the group, which withdraws the service
        }
        settle(promise, {id, std::nullopt});
    }

private:
    // One registration on the loop thread. Avahi holds raw pointers to it through the timeout and
    // the group, so both are freed with it and no callback can reach a dead entry. The owner's
    // poll, and the client behind the group, must still exist at that point.
    struct Entry {
        Worker* owner = nullptr;
        ZeroconfRegistration id = 0;
        AvahiEntryGroup* group = nullptr;
        AvahiTimeout* timeout = nullptr;
        OutcomePromise promise;  // set until the announcement is settled
        ZeroconfService service;
        ~Entry() {
            if (timeout) avahi_simple_poll_get(owner->poll_)->timeout_free(timeout);
            if (group) avahi_entry_group_free(group);
        }
    };

    static void onWake(AvahiWatch*, int fd, AvahiWatchEvent, void* self) {
        std::uint64_t count = 0;
        // The count is reset before the queue is taken. The other way round, a job posted in
        // between would lose its wake-up and wait for the next post.
        [[maybe_unused]] const auto read = ::read(fd, &count, sizeof count);
        auto* worker = static_cast<Worker*>(self);
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lock(worker->mutex_);
            // Jobs run outside the lock because they may post again, and the mutex is not
            // recursive.
            jobs.swap(worker->jobs_);
        }
        for (auto& job : jobs)
            job();
    }

    // Hands the service to the daemon; the group's state callback settles the outcome.
    void publish(Entry& entry) {
        // Both registerService and the job posted when the client starts running can reach the
        // same entry; the second one finds the group and leaves.
        if (entry.group) return;
        entry.group = avahi_entry_group_new(client_, &Worker::onGroupState, &entry);
        if (!entry.group) {
            // Erases the entry, so the reference is dead from here on.
            fail(entry.id, clientError());
            return;
        }
        AvahiStringList* txt = txtList(entry.service);
        // Unspecified interface and protocol announce on all of them; the null domain and host
        // take the daemon's defaults. Nothing is announced until the group is committed.
        int rc = avahi_entry_group_add_service_strlst(
            entry.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
            entry.service.name.c_str(), entry.service.type.c_str(), nullptr, nullptr,
            static_cast<std::uint16_t>(entry.service.port), txt);
        avahi_string_list_free(txt);
        if (rc >= 0) rc = avahi_entry_group_commit(entry.group);
        if (rc < 0) fail(entry.id, avahi_strerror(rc));
    }

    static void onClientState(AvahiClient* client, AvahiClientState state, void* self) {
        auto* worker = static_cast<Worker*>(self);
        if (state == AVAHI_CLIENT_S_RUNNING) {
            // Called from inside avahi_client_new too, before client_ is set.
            worker->post([worker, client] {
                // The client may have been dropped between the posting and the running of this
                // job.
                if (worker->client_ != client) return;
                // The ids are collected first because publish can fail and erase an entry, which
                // would break a loop over the map.
                std::vector<ZeroconfRegistration> waiting;
                for (auto& [id, entry] : worker->entries_) {
                    if (!entry->group) waiting.push_back(id);
                }
                for (ZeroconfRegistration id : waiting) {
                    auto it = worker->entries_.find(id);
                    if (it != worker->entries_.end()) worker->publish(*it->second);
                }
            });
            return;
        }
        if (state != AVAHI_CLIENT_FAILURE) return;
        // The daemon went away: what it announced is gone. Freed outside Avahi's own callback.
        const std::string error = avahi_strerror(avahi_client_errno(client));
        worker->post([worker, client, error] {
            if (worker->client_ != client) return;
            worker->dropClient(error);
        });
    }

    static void onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data) {
        auto* entry = static_cast<Entry*>(data);
        if (!entry->group) entry->group = group;  // called from inside avahi_entry_group_new
        Worker* worker = entry->owner;
        const ZeroconfRegistration id = entry->id;
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                // Clearing the promise marks the entry as announced, so a later failure or
                // shutdown does not settle it again.
                if (entry->promise)
                    settle(std::exchange(entry->promise, nullptr), {id, std::nullopt});
                worker->cancelTimeout(*entry);
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Posted because failing the entry frees the very group that is calling back. The
                // job carries the id, not the entry, which may be gone by then.
                worker->post([worker, id] { worker->fail(id, "the service name is taken"); });
                break;
            case AVAHI_ENTRY_GROUP_FAILURE: {
                std::string error =
                    avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group)));
                worker->post([worker, id, error] { worker->fail(id, error); });
                break;
            }
            default: break;
        }
    }

    // Called by the poll loop and not by the group, so the entry can be dropped at once. It no
    // longer exists after fail.
    static void onEstablishTimeout(AvahiTimeout*, void* data) {
        auto* entry = static_cast<Entry*>(data);
        entry->owner->cancelTimeout(*entry);
        entry->owner->fail(entry->id, "the Avahi daemon did not announce the service in time");
    }

    void cancelTimeout(Entry& entry) {
        if (!entry.timeout) return;
        avahi_simple_poll_get(poll_)->timeout_free(entry.timeout);
        entry.timeout = nullptr;
    }

    // Ends one registration: a pending one fails with the error, an announced one is dropped.
    void fail(ZeroconfRegistration id, const std::string& error) {
        // A posted failure may arrive after the entry was withdrawn; it then does nothing.
        auto it = entries_.find(id);
        if (it == entries_.end()) return;
        if (it->second->promise) settle(it->second->promise, {0, error});
        entries_.erase(it);
    }

    // The client is created at the first registration and again after a lost daemon left it null,
    // so a later registration reconnects. Without flags, creation fails at once when no daemon
    // runs.
    bool ensureClient(const OutcomePromise& promise) {
        if (client_) return true;
        int error = 0;
        client_ = avahi_client_new(avahi_simple_poll_get(poll_), AvahiClientFlags(0),
                                   &Worker::onClientState, this, &error);
        if (client_) return true;
        settle(promise, {0, avahi_strerror(error)});
        return false;
    }

    std::string clientError() const { return avahi_strerror(avahi_client_errno(client_)); }

    void dropClient(const std::string& error) {
        for (auto& [id, entry] : entries_) {
            if (entry->promise) settle(std::exchange(entry->promise, nullptr), {0, error});
        }
        // Entries go before the client: freeing the client also frees its groups, and the entries'
        // destructors would then free them a second time.
        entries_.clear();
        if (client_) avahi_client_free(client_);
        client_ = nullptr;
    }

    void shutDown() {
        dropClient("the registrar is shutting down");
        if (wakeWatch_) avahi_simple_poll_get(poll_)->watch_free(wakeWatch_);
        wakeWatch_ = nullptr;
        avahi_simple_poll_quit(poll_);
    }

    const std::chrono::milliseconds establishTimeout_;
    AvahiSimplePoll* poll_ = nullptr;
    int wakeFd_ = -1;
    AvahiWatch* wakeWatch_ = nullptr;
    AvahiClient* client_ = nullptr;
    std::map<ZeroconfRegistration, std::unique_ptr<Entry>> entries_;
    // Guards jobs_ alone; the client and the entries need no lock, being used on the loop thread
    // only.
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    std::thread thread_;
};

AvahiZeroconfRegistrar::AvahiZeroconfRegistrar(std::chrono::milliseconds establishTimeout)
    : worker_(std::make_unique<Worker>(establishTimeout)) {}

// Defined here, where Worker is a complete type, as its unique_ptr requires.
AvahiZeroconfRegistrar::~AvahiZeroconfRegistrar() = default;

QCoro::Task<ZeroconfRegistration> AvahiZeroconfRegistrar::registerService(ZeroconfService service) {
    if (!worker_->running()) throw ZeroconfError("the Avahi event loop could not be set up");
    const ZeroconfRegistration id = nextId_++;
    auto [promise, future] = makePromise();
    Worker* worker = worker_.get();
    // The raw worker pointer is good for the job's whole life, since the worker joins its thread
    // before it is destroyed.
    worker->post([worker, id, service = std::move(service), promise = promise] {
        worker->registerService(id, service, promise);
    });
    const Outcome outcome = co_await future;
    if (outcome.error) throw ZeroconfError(*outcome.error);
    co_return outcome.registration;
}

QCoro::Task<void> AvahiZeroconfRegistrar::unregisterService(ZeroconfRegistration registration) {
    // Without a loop no registration can have succeeded, so there is nothing to withdraw.
    if (!worker_->running()) co_return;
    auto [promise, future] = makePromise();
    Worker* worker = worker_.get();
    worker->post([worker, registration, promise = promise] {
        worker->unregisterService(registration, promise);
    });
    const Outcome outcome = co_await future;
    if (outcome.error) throw ZeroconfError(*outcome.error);
}

}  // namespace kelmor
