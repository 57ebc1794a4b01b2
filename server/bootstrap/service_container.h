// The one container of the process's long-lived services. A service is built on its first use
// from its definition, kept, and disposed (its disposal actions run) with the container or when
// a service it was built from is rebuilt; it is then built again, at once while someone listens
// to it, otherwise on its next use. Everything here runs on the event-loop thread.
#pragma once

#include "server/core/async_latch.h"

#include <QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kelmor {

class ServiceContainer;
class ServiceScope;

class ServiceDefBase {
public:
    explicit ServiceDefBase(std::string name) : name_(std::move(name)) {}
    virtual ~ServiceDefBase() = default;
    ServiceDefBase(const ServiceDefBase&) = delete;
    ServiceDefBase& operator=(const ServiceDefBase&) = delete;
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

// A service definition: its name and how to build it. Definitions are long-lived constants;
// the container keys its services by their address.
template <typename T> class ServiceDef : public ServiceDefBase {
public:
    using Builder = std::function<QCoro::Task<std::shared_ptr<T>>(ServiceScope&)>;
    ServiceDef(std::string name, Builder builder)
        : ServiceDefBase(std::move(name)), builder_(std::move(builder)) {}
    const Builder& builder() const { return builder_; }

private:
    Builder builder_;
};

// What a builder gets: access to the services it is built from, and a place for the actions
// that release what it holds.
class ServiceScope {
public:
    // The service's value; this service is disposed and rebuilt whenever that one is.
    template <typename T> QCoro::Task<std::shared_ptr<T>> watch(const ServiceDef<T>& def);
    // The service's value without depending on it.
    template <typename T> QCoro::Task<std::shared_ptr<T>> read(const ServiceDef<T>& def);
    // Runs when the service built in this scope is disposed (last registered runs first).
    void onDispose(std::function<void()> action) { disposers_.push_back(std::move(action)); }
    ServiceContainer& container() const { return container_; }

private:
    friend class ServiceContainer;
    ServiceScope(ServiceContainer& c, const ServiceDefBase* owner, std::uint64_t generation)
        : container_(c), owner_(owner), generation_(generation) {}

    ServiceContainer& container_;
    const ServiceDefBase* owner_;
    std::uint64_t generation_;
    std::vector<std::function<void()>> disposers_;
};

class ServiceContainer {
public:
    using ListenerId = std::uint64_t;

    ServiceContainer() = default;
    ~ServiceContainer();
    ServiceContainer(const ServiceContainer&) = delete;
    ServiceContainer& operator=(const ServiceContainer&) = delete;

    // The service's value, built when needed; concurrent callers share one build. A build that
    // failed answers its error until the service is rebuilt.
    template <typename T> QCoro::Task<std::shared_ptr<T>> get(const ServiceDef<T>& def);
    // The value when it is built, else null; never builds.
    template <typename T> std::shared_ptr<T> peek(const ServiceDef<T>& def) const {
        return std::static_pointer_cast<T>(peekErased(def));
    }

    // Replaces how a service is built (the shell's real services, test doubles). Call before
    // the service is first used.
    template <typename T>
    void override(const ServiceDef<T>& def, typename ServiceDef<T>::Builder builder) {
        overrides_[&def] = erase<T>(std::move(builder));
    }
    template <typename T> void provide(const ServiceDef<T>& def, std::shared_ptr<T> value) {
        override(def, [value](ServiceScope&) -> QCoro::Task<std::shared_ptr<T>> {
            co_return std::shared_ptr<T>(value);
        });
    }

    // Called after every build of the service with its value or its error; while a listener
    // exists the service is kept built (rebuilt at once after it was disposed).
    template <typename T>
    ListenerId listen(const ServiceDef<T>& def,
                      std::function<void(std::shared_ptr<T>, std::exception_ptr)> callback) {
        return listenErased(
            def, builderOf<T>(def),
            [callback = std::move(callback)](std::shared_ptr<void> v, std::exception_ptr e) {
                callback(std::static_pointer_cast<T>(v), e);
            });
    }
    void unlisten(ListenerId id);

    // Disposes the service and every service built from it (those first); the listened ones
    // are built again at once.
    void invalidate(const ServiceDefBase& def);

    // Disposes every service; later uses fail.
    void dispose();
    bool isDisposed() const { return disposed_; }

private:
    friend class ServiceScope;
    using ErasedBuilder = std::function<QCoro::Task<std::shared_ptr<void>>(ServiceScope&)>;
    using ErasedListener = std::function<void(std::shared_ptr<void>, std::exception_ptr)>;

    enum class State { Empty, Building, Ready, Failed };
    struct Entry {
        const ServiceDefBase* def = nullptr;
        ErasedBuilder build;
        State state = State::Empty;
        std::shared_ptr<void> value;
        std::exception_ptr error;
        std::uint64_t generation = 0;
        std::shared_ptr<AsyncLatch> building;
        std::vector<std::function<void()>> disposers;
        std::set<const ServiceDefBase*> dependents;
        std::set<const ServiceDefBase*> dependencies;
    };

    template <typename T> static ErasedBuilder erase(typename ServiceDef<T>::Builder builder) {
        return [builder = std::move(builder)](ServiceScope& scope) {
            return eraseTask<T>(builder(scope));
        };
    }
    template <typename T>
    static QCoro::Task<std::shared_ptr<void>> eraseTask(QCoro::Task<std::shared_ptr<T>> task) {
        co_return std::static_pointer_cast<void>(co_await std::move(task));
    }
    template <typename T> ErasedBuilder builderOf(const ServiceDef<T>& def) const {
        return erase<T>(def.builder());
    }

    QCoro::Task<std::shared_ptr<void>> getErased(const ServiceDefBase& def, ErasedBuilder builder);
    std::shared_ptr<void> peekErased(const ServiceDefBase& def) const;
    ListenerId listenErased(const ServiceDefBase& def, const ErasedBuilder& builder,
                            ErasedListener l);
    Entry& entryFor(const ServiceDefBase& def, const ErasedBuilder& builder);
    void addDependency(const ServiceDefBase* owner, std::uint64_t generation,
                       const ServiceDefBase& dependency, const ErasedBuilder& builder);
    void invalidateInto(const ServiceDefBase& def, std::vector<const ServiceDefBase*>& rebuild);
    void notify(const ServiceDefBase& def, const std::shared_ptr<void>& value,
                const std::exception_ptr& error);
    void keepBuilt(const ServiceDefBase& def);
    static void runDisposers(const std::string& name, std::vector<std::function<void()>> actions);

    std::map<const ServiceDefBase*, std::unique_ptr<Entry>> entries_;
    std::map<const ServiceDefBase*, ErasedBuilder> overrides_;
    struct Listener {
        const ServiceDefBase* def;
        ErasedListener callback;
    };
    std::map<ListenerId, Listener> listeners_;
    ListenerId nextListener_ = 1;
    bool disposed_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

template <typename T>
QCoro::Task<std::shared_ptr<T>> ServiceContainer::get(const ServiceDef<T>& def) {
    co_return std::static_pointer_cast<T>(co_await getErased(def, builderOf<T>(def)));
}

template <typename T>
QCoro::Task<std::shared_ptr<T>> ServiceScope::watch(const ServiceDef<T>& def) {
    container_.addDependency(owner_, generation_, def, container_.builderOf<T>(def));
    co_return co_await container_.get(def);
}

template <typename T> QCoro::Task<std::shared_ptr<T>> ServiceScope::read(const ServiceDef<T>& def) {
    co_return co_await container_.get(def);
}

}  // namespace kelmor
