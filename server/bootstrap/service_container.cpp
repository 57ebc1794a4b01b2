/*
 * Builds services on demand, keeps one value per definition and rebuilds what depends on a service
 * when that service is invalidated. An entry goes from Empty to Building and then to Ready or
 * Failed; invalidation returns it to Empty. getErased drives the builds, addDependency records who
 * was built from whom, and invalidateInto follows those links from a service to its dependents.
 * Services with listeners are built again at once, the others wait for the next get. Since builds
 * suspend, a generation number per entry and the shared alive flag tell a resumed build whether
 * its result still counts.
 */
#include "server/bootstrap/service_container.h"

#include "core/utils/thread_checks.h"

#include "core/utils/logger.h"

#include <stdexcept>

namespace kelmor {

namespace {
const Logger kServiceContainerLog{"service_container"};

// Builds the service in the background so that its listeners hear about it.
QCoro::Task<void> buildDetached(ServiceContainer* container,
                                std::function<QCoro::Task<std::shared_ptr<void>>()> get) {
    try {
        co_await get();
    } catch (...) {
        // the listeners were told
    }
    (void)container;
}
}  // namespace

ServiceContainer::~ServiceContainer() {
    // Disposal runs while the members are still intact. The flag is cleared afterwards, and builds
    // that resume later read it through their own shared copy instead of touching the container.
    dispose();
    *alive_ = false;
}

ServiceContainer::Entry& ServiceContainer::entryFor(const ServiceDefBase& def,
                                                    const ErasedBuilder& builder) {
    auto& slot = entries_[&def];
    if (!slot) {
        slot = std::make_unique<Entry>();
        slot->def = &def;
        // Overrides are looked up here only when the entry is created; the chosen builder then
        // stays with the entry through later rebuilds.
        auto o = overrides_.find(&def);
        slot->build = o != overrides_.end() ? o->second : builder;
    }
    return *slot;
}

std::shared_ptr<void> ServiceContainer::peekErased(const ServiceDefBase& def) const {
    auto it = entries_.find(&def);
    if (it == entries_.end() || it->second->state != State::Ready) return nullptr;
    return it->second->value;
}

QCoro::Task<std::shared_ptr<void>> ServiceContainer::getErased(const ServiceDefBase& def,
                                                               ErasedBuilder builder) {
    assertOnEventLoop();
    // Builds and waits may end after the container is gone; they must not touch it then.
    const std::shared_ptr<bool> alive = alive_;
    auto gone = [&] { return std::runtime_error("service container is gone: " + def.name()); };
    while (true) {
        if (!*alive) throw gone();
        if (disposed_) throw std::runtime_error("service container is disposed: " + def.name());
        Entry& e = entryFor(def, builder);
        if (e.state == State::Ready) co_return std::shared_ptr<void>(e.value);
        if (e.state == State::Failed) std::rethrow_exception(e.error);
        if (e.state == State::Building) {
            // Concurrent callers share one build by waiting on its latch. The copy is needed
            // because the entry may be reset or erased meanwhile, and the loop then looks at the
            // state afresh.
            std::shared_ptr<AsyncLatch> latch = e.building;
            co_await latch->wait();
            if (!*alive) throw gone();
            continue;
        }

        // Marks this build. If it runs as generation 1 and an invalidation raises the number to 2,
        // the check after the build sees 1 against 2, discards the value and loops, so the caller
        // gets a fresh one.
        const std::uint64_t generation = ++e.generation;
        auto latch = std::make_shared<AsyncLatch>();
        e.state = State::Building;
        e.building = latch;
        // Copied because the entry can be erased while the builder is suspended; for the same
        // reason `e` must not be used after the await.
        ErasedBuilder build = e.build;
        std::unique_ptr<ServiceScope> scope(new ServiceScope(*this, &def, generation));
        std::shared_ptr<void> value;
        std::exception_ptr error;
        try {
            value = co_await build(*scope);
        } catch (...) {
            error = std::current_exception();
        }

        if (!*alive) {
            runDisposers(def.name(), std::move(scope->disposers_));
            latch->open();
            throw gone();
        }
        auto it = entries_.find(&def);
        if (disposed_ || it == entries_.end() || it->second->generation != generation) {
            // Disposed or rebuilt while it was being built: this value is already stale.
            runDisposers(def.name(), std::move(scope->disposers_));
            // The stale object is released before the waiters wake, so this build no longer holds
            // it when a new one begins.
            value.reset();
            latch->open();
            continue;
        }
        Entry& done = *it->second;
        // The outcome is stored before the latch opens, so woken waiters find Ready or Failed. A
        // failure stays and is rethrown to later callers until an invalidation; disposers
        // registered before the failure are kept and run then.
        done.state = error ? State::Failed : State::Ready;
        done.value = value;
        done.error = error;
        done.disposers = std::move(scope->disposers_);
        latch->open();
        notify(def, value, error);
        if (error) std::rethrow_exception(error);
        co_return value;
    }
}

void ServiceContainer::addDependency(const ServiceDefBase* owner, std::uint64_t generation,
                                     const ServiceDefBase& dependency,
                                     const ErasedBuilder& builder) {
    auto it = entries_.find(owner);
    // A build that was overtaken by an invalidation must not add links, or its outdated
    // dependencies would trigger needless rebuilds.
    if (it == entries_.end() || it->second->generation != generation) return;
    it->second->dependencies.insert(&dependency);
    entryFor(dependency, builder).dependents.insert(owner);
}

ServiceContainer::ListenerId ServiceContainer::listenErased(const ServiceDefBase& def,
                                                            const ErasedBuilder& builder,
                                                            ErasedListener l) {
    const ListenerId id = nextListener_++;
    listeners_[id] = Listener{&def, std::move(l)};
    entryFor(def, builder);
    // Starts a build only if the entry is Empty. For a service that is already Ready nothing is
    // called here, and the listener hears of the next build.
    keepBuilt(def);
    return id;
}

void ServiceContainer::unlisten(ListenerId id) {
    listeners_.erase(id);
}

void ServiceContainer::keepBuilt(const ServiceDefBase& def) {
    auto it = entries_.find(&def);
    if (it == entries_.end() || it->second->state != State::Empty || disposed_) return;
    ErasedBuilder builder = it->second->build;
    const ServiceDefBase* d = &def;
    // The task is dropped on purpose: a QCoro task starts at once and goes on without its handle.
    // The lambda is kept in buildDetached's frame, so its captures last through the build.
    buildDetached(this, [this, d, builder] { return getErased(*d, builder); });
}

void ServiceContainer::notify(const ServiceDefBase& def, const std::shared_ptr<void>& value,
                              const std::exception_ptr& error) {
    // Callbacks are copied first, so a listener may add or remove listeners without upsetting the
    // iteration. One removed during the round is still called in it.
    std::vector<ErasedListener> callbacks;
    for (const auto& [id, l] : listeners_) {
        if (l.def == &def) callbacks.push_back(l.callback);
    }
    for (auto& cb : callbacks) {
        try {
            cb(value, error);
        } catch (const std::exception& e) {
            kServiceContainerLog.warning("listener of " + def.name() + " failed", e.what());
        }
    }
}

void ServiceContainer::invalidate(const ServiceDefBase& def) {
    assertOnEventLoop();
    std::vector<const ServiceDefBase*> rebuild;
    invalidateInto(def, rebuild);
    // Rebuilding waits until the whole graph is reset, so no service is built from a dependency
    // about to be dropped. If building one already started another on the list, keepBuilt skips
    // it.
    for (const ServiceDefBase* d : rebuild)
        keepBuilt(*d);
}

void ServiceContainer::invalidateInto(const ServiceDefBase& def,
                                      std::vector<const ServiceDefBase*>& rebuild) {
    auto it = entries_.find(&def);
    if (it == entries_.end()) return;
    Entry& e = *it->second;
    // Moved out because each dependent erases itself from this entry's set during the recursion,
    // which would break the loop. With A built from B and C, and both from D, invalidating D
    // resets A once: through B, A also leaves C's set.
    const auto dependents = std::move(e.dependents);
    e.dependents.clear();
    for (const ServiceDefBase* d : dependents)
        invalidateInto(*d, rebuild);

    ++e.generation;
    for (const ServiceDefBase* dep : e.dependencies) {
        auto d = entries_.find(dep);
        if (d != entries_.end()) d->second->dependents.erase(&def);
    }
    e.dependencies.clear();
    auto disposers = std::move(e.disposers);
    e.disposers.clear();
    // Held until the disposers have run, then released. The entry is already Empty by that time,
    // so a disposer that peeks at this service gets null.
    std::shared_ptr<void> value = std::move(e.value);
    e.value.reset();
    e.error = nullptr;
    e.state = State::Empty;
    runDisposers(def.name(), std::move(disposers));
    value.reset();
    for (const auto& [id, l] : listeners_) {
        if (l.def == &def) {
            rebuild.push_back(&def);
            break;
        }
    }
}

void ServiceContainer::runDisposers(const std::string& name,
                                    std::vector<std::function<void()>> actions) {
    // Last registered runs first, so a resource is released before those set up earlier. A failing
    // action is logged and the rest still run.
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
        try {
            (*it)();
        } catch (const std::exception& e) {
            kServiceContainerLog.warning("disposing " + name + " failed", e.what());
        } catch (...) {
            kServiceContainerLog.warning("disposing " + name + " failed");
        }
    }
}

void ServiceContainer::dispose() {
    if (disposed_) return;
    // Set first, so that gets made by disposers throw and nothing is rebuilt. With the listeners
    // cleared, `ignored` stays empty.
    disposed_ = true;
    listeners_.clear();
    std::vector<const ServiceDefBase*> ignored;
    while (!entries_.empty()) {
        // Services nobody was built from go first, so a service outlives those that use it.
        const ServiceDefBase* next = entries_.begin()->first;
        for (const auto& [def, entry] : entries_) {
            if (entry->dependents.empty()) {
                next = def;
                break;
            }
        }
        invalidateInto(*next, ignored);
        entries_.erase(next);
    }
}

}  // namespace kelmor
