/*
 * Turns container services into sources that push values to the monitoring widgets. A ui::Watch
 * here is a closure taking a context object and a listener `l`: most send a placeholder first,
 * then let followBuilds pass on what each build of the service reports, or the error text of a
 * failed build. The actions are coroutines that ask the container for their service when they are
 * called. addWatchingSections stores factories that put these sources together and create the
 * widget, so no service is followed until a watch is called. The closures keep a plain pointer to
 * the container, which must outlive the contexts that watch through it.
 */
#include "server/bootstrap/watch_section_providers.h"

#include "core/utils/guarded_call.h"
#include "core/utils/logger.h"
#include "server/auth/auth_service.h"
#include "server/bootstrap/discovery_providers.h"
#include "server/bootstrap/fiscal_providers.h"
#include "server/bootstrap/rest_server_controller.h"
#include "server/bootstrap/server_providers.h"
#include "server/bootstrap/shell_providers.h"
#include "server/bootstrap/sync_providers.h"
#include "server/bootstrap/updater_providers.h"
#include "server/core/services/rate_limiter.h"
#include "server/fiscal/fiscal_module_probe.h"
#include "server/fiscal/fiscal_outbox_actions.h"
#include "server/l10n/locale_controller.h"
#include "server/l10n/server_localizations.h"
#include "server/sync/bootstrap_pull_controller.h"
#include "server/sync/delta_pull_scheduler.h"
#include "server/ui/cloud_section.h"
#include "server/ui/discovery_section.h"
#include "server/ui/fiscal_cards.h"
#include "server/ui/sync_section.h"

#include "fiscal_client/fiscal_contragents_actions.h"

#include <QPointer>

namespace kelmor {

namespace {

const Logger kWatchSectionsLog{"watch_sections"};

// `error` must not be null, since rethrowing a null exception_ptr is undefined; followBuilds tests
// it first. The rethrow makes the stored exception the one being handled while
// currentExceptionText runs.
std::string watchErrorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (...) {
        return currentExceptionText();
    }
}

// Runs `attach` with the service as built now and after every rebuild, for as long as `context`
// lives. Each build gets a fresh QObject (a child of `context`) that is deleted at the next
// build, so what `attach` connects on it ends with the build it watched. A build that fails
// goes to `failed`.
template <typename T>
void followBuilds(ServiceContainer& container, const ServiceDef<T>& def, QObject* context,
                  std::function<void(std::shared_ptr<T>, QObject* generation)> attach,
                  std::function<void(const std::string&)> failed) {
    // Turns null once `context` is destroyed, so a build reported after that is dropped instead of
    // getting a generation with a dead parent.
    QPointer<QObject> watcher(context);
    // Shared, because every copy of `apply` has to see the same last generation; with a pointer
    // per copy, a rebuild could leave the previous connections in place. The inner QPointer
    // becomes null when the generation dies with its parent, so it is never deleted twice.
    auto current = std::make_shared<QPointer<QObject>>();
    auto apply = [watcher, current, attach, failed](std::shared_ptr<T> value,
                                                    std::exception_ptr error) {
        if (!watcher) return;
        // Done before the error is looked at, so a failed build also cuts the connections to the
        // service it replaces. On the first build, or after a failure, the pointer is null and the
        // delete does nothing.
        delete current->data();
        if (error) {
            if (failed) failed(watchErrorText(error));
            return;
        }
        // Stored in `current` before `attach` runs: if `attach` stops halfway, whatever it had
        // already connected still ends at the next build.
        auto* generation = new QObject(watcher);
        *current = generation;
        // The service is moved on, so `apply` keeps no reference to it; an `attach` that needs it
        // after returning has to arrange that itself.
        guardedCall(kWatchSectionsLog, "following a service",
                    [&] { attach(std::move(value), generation); });
    };
    ServiceContainer* owner = &container;
    const auto id = container.listen<T>(def, apply);
    // The listener is withdrawn together with the context. The lambda captures only the container
    // pointer and the id because `context` is already being destroyed here, and it reads
    // isDisposed() through that pointer, so even a disposed container must still exist as an
    // object.
    QObject::connect(context, &QObject::destroyed, [owner, id] {
        if (!owner->isDisposed()) owner->unlisten(id);
    });
    // Covers a service that was built before the listener was added; otherwise the watcher would
    // keep its placeholder until the next rebuild. When peek gives null, the first value comes
    // through the listener instead.
    if (std::shared_ptr<T> built = container.peek(def)) apply(std::move(built), nullptr);
}

template <typename T> ui::Face<T> watchLoading() {
    return ui::Face<T>::loading();
}

// The view is filled by position, so this order has to match the field order of DeltaPullView; two
// neighbours of the same type could be swapped without a compile error.
ui::DeltaPullView deltaPullView(const DeltaPullState& s) {
    return {s.lastAttemptAt, s.lastSuccessAt, s.skipReason, s.lastError, s.running, s.paused};
}

// Error and result are copied only in the state they belong to. In the loading state, for example,
// the view has `running` true and neither of the others, even if the state still carries a result.
ui::BootstrapPullView bootstrapView(const BootstrapPullControllerState& s) {
    ui::BootstrapPullView view;
    view.running = s.kind == BootstrapPullControllerState::Kind::loading;
    if (s.kind == BootstrapPullControllerState::Kind::error) view.error = s.error;
    if (s.kind == BootstrapPullControllerState::Kind::data && s.result)
        view.result =
            ui::BootstrapPullView::Result{s.result->counts, s.result->errors, s.result->duration};
    return view;
}

// Whatever the container or the pull throws ends in the log, so the awaiting widget gets no
// exception; what it sees of a failed pull comes through the bootstrap watch. The container comes
// as a pointer that is copied into the coroutine, so the closure that started it may be gone by
// the time it resumes.
QCoro::Task<void> runOperatorPull(ServiceContainer* container) {
    try {
        auto controller = co_await container->get(bootstrapPullControllerProvider());
        co_await controller->run();
    } catch (...) {
        kWatchSectionsLog.warning("the operator's pull could not start", currentExceptionText());
    }
}

// Used by both the sync and the cloud section. Each call of the returned closure follows the
// provider on its own, so closing one section leaves the other's subscription alone.
ui::Watch<ui::Face<ui::DeltaPullView>> deltaPullWatch(ServiceContainer& container) {
    ServiceContainer* owner = &container;
    return [owner](QObject* context, std::function<void(const ui::Face<ui::DeltaPullView>&)> l) {
        l(watchLoading<ui::DeltaPullView>());
        followBuilds<DeltaPullStates>(
            *owner, deltaPullStateProvider(), context,
            [l](std::shared_ptr<DeltaPullStates> states, QObject* generation) {
                // A build that succeeded with a null service sends nothing, and the listener keeps
                // the face it had.
                if (!states) return;
                // The subscription is tied to `generation`, not to the context, so states from a
                // replaced DeltaPullStates stop arriving at the rebuild.
                states->subscribe(generation, [l](const DeltaPullState& s) {
                    l(ui::Face<ui::DeltaPullView>::of(deltaPullView(s)));
                });
            },
            [l](const std::string& e) { l(ui::Face<ui::DeltaPullView>::failed(e)); });
    };
}

// Returns a reference, so the fallback is static: a local object would be gone before the caller
// could read a text from it.
const ServerLocalizations& watchTexts(const std::shared_ptr<LocaleController>& locale) {
    static const ServerLocalizationsUz kFallback;
    return locale ? locale->localizations() : kFallback;
}

// The configuration is a plain value without signals, so there is nothing to connect to the
// generation; a changed setting arrives as a new build, and that sends the new face.
ui::Watch<ui::Face<ServerConfig>> configWatch(ServiceContainer& container) {
    ServiceContainer* owner = &container;
    return [owner](QObject* context, std::function<void(const ui::Face<ServerConfig>&)> l) {
        l(watchLoading<ServerConfig>());
        followBuilds<ServerConfig>(
            *owner, serverConfigProvider(), context,
            [l](std::shared_ptr<ServerConfig> config, QObject*) {
                if (config) l(ui::Face<ServerConfig>::of(*config));
            },
            [l](const std::string& e) { l(ui::Face<ServerConfig>::failed(e)); });
    };
}

// The fiscal actions as coroutines of their own: nothing of a closure is read after a wait.
QCoro::Task<std::optional<RahmatContragentInfo>> refreshFiscalIdentity(ServiceContainer* c) {
    auto actions = co_await c->get(fiscalContragentsActionsProvider());
    co_return co_await actions->refresh();
}

QCoro::Task<std::int64_t> clearFailedFiscalJobs(ServiceContainer* c) {
    auto actions = co_await c->get(fiscalOutboxActionsProvider());
    // Only FAILED: pending sales must still reach the module.
    co_return co_await actions->deleteByStatus("FAILED");
}

QCoro::Task<std::vector<std::string>> fiscalInDoubtPayments(ServiceContainer* c) {
    auto actions = co_await c->get(fiscalOutboxActionsProvider());
    co_return co_await actions->inDoubtPayments();
}

// The ids are taken by value because the coroutine first waits for the service; a reference could
// dangle by the time they are handed on.
QCoro::Task<std::int64_t> requeueFiscalInDoubt(ServiceContainer* c, std::vector<std::string> ids) {
    auto actions = co_await c->get(fiscalOutboxActionsProvider());
    co_return co_await actions->requeueInDoubt(std::move(ids));
}

}  // namespace

// The result holds only closures over the container pointer. It can be moved into the widget
// freely, and each action looks up the actions service again, so it works on the current build.
ui::FiscalCardsSources fiscalCardsSources(ServiceContainer& container) {
    ServiceContainer* owner = &container;
    ui::FiscalCardsSources f;
    f.module = [owner](QObject* context,
                       std::function<void(const ui::Face<ui::FiscalModuleView>&)> l) {
        l(ui::Face<ui::FiscalModuleView>::loading());
        followBuilds<FiscalModuleProbe>(
            *owner, fiscalReachabilityProvider(), context,
            [l](std::shared_ptr<FiscalModuleProbe> probe, QObject* generation) {
                if (!probe) return;
                auto show = [l](const FiscalReachability& r) {
                    l(ui::Face<ui::FiscalModuleView>::of({r.online, r.error, r.info}));
                };
                // The probe's last answer is shown at once, so a reopened card need not stay on
                // loading until the next one. Before the first answer last() is empty and only the
                // signal below delivers.
                if (probe->last()) show(*probe->last());
                // Connecting starts the probe; it stops asking once nobody listens.
                QObject::connect(probe.get(), &FiscalModuleProbe::reachability, generation, show);
            },
            [l](const std::string& e) { l(ui::Face<ui::FiscalModuleView>::failed(e)); });
    };
    f.refreshIdentity = [owner] { return refreshFiscalIdentity(owner); };
    // Answers at once with what is already built and does not wait. None therefore has two
    // meanings: the serial provider is not built yet, or it is built and holds no serial.
    f.localSerial = [owner]() -> std::optional<std::string> {
        auto serial = owner->peek(localVkSerialProvider());
        return serial ? *serial : std::nullopt;
    };
    f.stats = [owner](QObject* context, std::function<void(const ui::Face<FiscalOutboxStats>&)> l) {
        l(ui::Face<FiscalOutboxStats>::loading());
        followBuilds<FiscalOutboxStatsSource>(
            *owner, fiscalOutboxStatsProvider(), context,
            [l](std::shared_ptr<FiscalOutboxStatsSource> source, QObject* generation) {
                if (!source) return;
                // No current value is read here, so after a rebuild the card keeps its face until
                // the source emits either `stats` or `failed`.
                QObject::connect(
                    source.get(), &FiscalOutboxStatsSource::stats, generation,
                    [l](const FiscalOutboxStats& s) { l(ui::Face<FiscalOutboxStats>::of(s)); });
                // This failure comes from a source that is built and running, unlike the one
                // below, which is a failed build. The connections stay, so the next `stats` signal
                // replaces the error with counts again.
                QObject::connect(source.get(), &FiscalOutboxStatsSource::failed, generation,
                                 [l](const QString& e) {
                                     l(ui::Face<FiscalOutboxStats>::failed(e.toStdString()));
                                 });
            },
            [l](const std::string& e) { l(ui::Face<FiscalOutboxStats>::failed(e)); });
    };
    f.clearFailed = [owner] { return clearFailedFiscalJobs(owner); };
    f.inDoubtPayments = [owner] { return fiscalInDoubtPayments(owner); };
    f.requeueInDoubt = [owner](std::vector<std::string> ids) {
        return requeueFiscalInDoubt(owner, std::move(ids));
    };
    return f;
}

ui::Watch<ui::Face<ui::ConnectionList>> connectionListProvider(ServiceContainer& container) {
    ServiceContainer* owner = &container;
    return [owner](QObject* context, std::function<void(const ui::Face<ui::ConnectionList>&)> l) {
        l(ui::Face<ui::ConnectionList>::loading());
        followBuilds<ConnectionRegistry>(
            *owner, connectionRegistryProvider(), context,
            [l](std::shared_ptr<ConnectionRegistry> registry, QObject* generation) {
                if (!registry) return;
                // Both this connection and the list sent below are needed: the signal tells only
                // of changes, so with a quiet registry the listener would stay on loading.
                QObject::connect(registry.get(), &ConnectionRegistry::changed, generation,
                                 [l](const std::vector<ClientConnection>& list) {
                                     l(ui::Face<ui::ConnectionList>::of(list));
                                 });
                // An empty registry gives a data face with an empty list, which a widget can tell
                // apart from loading.
                l(ui::Face<ui::ConnectionList>::of(registry->all()));
            },
            [l](const std::string& e) { l(ui::Face<ui::ConnectionList>::failed(e)); });
    };
}

// Only the container pointer and the locale are captured, not `sources`, so the caller may move or
// drop that struct once this returns.
void addWatchingSections(ServiceContainer& container, ui::MonitorSources& sources) {
    ServiceContainer* owner = &container;
    std::shared_ptr<LocaleController> locale = sources.locale;
    // Asks the locale controller on every call instead of keeping one set of texts, so a widget
    // that asks again gets whatever the controller answers then. The captured shared_ptr keeps the
    // controller alive for the widgets.
    auto texts = [locale]() -> const ServerLocalizations& { return watchTexts(locale); };

    // A factory: each call creates a new widget with its own set of sources, and the watches
    // inside follow nothing until the widget calls them with a context.
    sources.sections[ui::RailEntry::Sync] = [owner, texts]() -> QWidget* {
        ui::SyncSources s;
        s.texts = texts;
        s.drainer = [owner](QObject* context,
                            std::function<void(const ui::Face<OutboxDrainerState>&)> l) {
            l(ui::Face<OutboxDrainerState>::loading());
            followBuilds<OutboxDrainerStateStream>(
                *owner, outboxDrainerStateProvider(), context,
                [l](std::shared_ptr<OutboxDrainerStateStream> stream, QObject* generation) {
                    if (!stream) return;
                    stream->listen(generation, [l](const OutboxDrainerState& state) {
                        l(ui::Face<OutboxDrainerState>::of(state));
                    });
                },
                [l](const std::string& e) { l(ui::Face<OutboxDrainerState>::failed(e)); });
        };
        s.deltaPull = deltaPullWatch(*owner);
        // No loading placeholder is sent, because this view is not wrapped in a Face and tells by
        // its own fields whether a pull is running or failed. Until the controller is built the
        // listener hears nothing.
        s.bootstrap = [owner](QObject* context,
                              std::function<void(const ui::BootstrapPullView&)> l) {
            followBuilds<BootstrapPullController>(
                *owner, bootstrapPullControllerProvider(), context,
                [l](std::shared_ptr<BootstrapPullController> controller, QObject* generation) {
                    if (!controller) return;
                    QObject::connect(controller.get(), &BootstrapPullController::stateChanged,
                                     generation, [l](const BootstrapPullControllerState& state) {
                                         l(bootstrapView(state));
                                     });
                    // Sends the state as it is now, so a section opened in the middle of a pull
                    // shows it as running without waiting for the next change.
                    l(bootstrapView(controller->state()));
                },
                [l](const std::string& e) {
                    // A controller that could not be built is shown like a failed pull: not
                    // running, no result, and the error text.
                    l(ui::BootstrapPullView{false, std::nullopt, e});
                });
        };
        s.runBootstrap = [owner]() { return runOperatorPull(owner); };
        // There is no Face here, so false stands for disabled, not yet known and failed alike: the
        // integration counts as off until a build says it is on.
        s.taxIntegration = [owner](QObject* context, std::function<void(const bool&)> l) {
            l(false);
            followBuilds<bool>(
                *owner, taxIntegrationEnabledProvider(), context,
                [l](std::shared_ptr<bool> on, QObject*) { l(on && *on); },
                [l](const std::string&) { l(false); });
        };
        // The cards are created only when the section asks for them, with sources of their own
        // that follow the fiscal services separately from the section's.
        s.fiscalCards = [owner]() -> QWidget* {
            return new ui::FiscalCards(fiscalCardsSources(*owner));
        };
        return new ui::SyncSection(std::move(s));
    };

    sources.sections[ui::RailEntry::Cloud] = [owner, texts]() -> QWidget* {
        ui::CloudSources s;
        s.texts = texts;
        s.connectivity = [owner](QObject* context,
                                 std::function<void(const ui::Face<ConnectivityState>&)> l) {
            l(ui::Face<ConnectivityState>::loading());
            followBuilds<ConnectivityService>(
                *owner, connectivityServiceProvider(), context,
                [l](std::shared_ptr<ConnectivityService> service, QObject* generation) {
                    if (!service) return;
                    QObject::connect(service.get(), &ConnectivityService::states, generation,
                                     [l](const ConnectivityState& state) {
                                         l(ui::Face<ConnectivityState>::of(state));
                                     });
                    // Sends the last known state after connecting, so the section does not wait
                    // for the next connectivity change to leave loading.
                    l(ui::Face<ConnectivityState>::of(service->lastState()));
                },
                [l](const std::string& e) { l(ui::Face<ConnectivityState>::failed(e)); });
        };
        // Follows the same provider as configWatch but passes on only the two cloud addresses. The
        // WebSocket one may be none, which is still a data face.
        s.endpoints = [owner](QObject* context,
                              std::function<void(const ui::Face<ui::CloudEndpoints>&)> l) {
            l(ui::Face<ui::CloudEndpoints>::loading());
            followBuilds<ServerConfig>(
                *owner, serverConfigProvider(), context,
                [l](std::shared_ptr<ServerConfig> config, QObject*) {
                    if (config)
                        l(ui::Face<ui::CloudEndpoints>::of(
                            {config->cloudBaseUrl, config->cloudWsUrl}));
                },
                [l](const std::string& e) { l(ui::Face<ui::CloudEndpoints>::failed(e)); });
        };
        // A face of data that holds none means there is no profile to name; this differs from
        // loading, where the auth service has not been built yet.
        s.signedIn = [owner](QObject* context,
                             std::function<void(const ui::Face<std::optional<std::string>>&)> l) {
            l(ui::Face<std::optional<std::string>>::loading());
            followBuilds<AuthService>(
                *owner, authServiceProvider(), context,
                [l](std::shared_ptr<AuthService> auth, QObject*) {
                    std::optional<std::string> name;
                    if (auth)
                        if (auto profile = auth->profile()) name = profile->fullName;
                    l(ui::Face<std::optional<std::string>>::of(name));
                },
                [l](const std::string& e) { l(ui::Face<std::optional<std::string>>::failed(e)); });
        };
        s.cloudWs = [owner](QObject* context,
                            std::function<void(const ui::Face<CloudWsState>&)> l) {
            l(ui::Face<CloudWsState>::loading());
            followBuilds<CloudWsStateFeed>(
                *owner, cloudWsStateProvider(), context,
                [l](std::shared_ptr<CloudWsStateFeed> feed, QObject* generation) {
                    // Unlike the other watches, a null feed is an answer here: it is shown as
                    // disconnected, where simply returning would leave the section on loading for
                    // good.
                    if (!feed) {
                        l(ui::Face<CloudWsState>::of(CloudWsState::disconnected()));
                        return;
                    }
                    QObject::connect(
                        feed.get(), &CloudWsStateFeed::changed, generation,
                        [l](const CloudWsState& state) { l(ui::Face<CloudWsState>::of(state)); });
                    l(ui::Face<CloudWsState>::of(feed->current()));
                },
                [l](const std::string& e) { l(ui::Face<CloudWsState>::failed(e)); });
        };
        s.deltaPull = deltaPullWatch(*owner);
        return new ui::CloudSection(std::move(s));
    };

    sources.sections[ui::RailEntry::Connections] = [owner, texts]() -> QWidget* {
        return new ui::ConnectionsSection({texts, connectionListProvider(*owner)});
    };

    sources.sections[ui::RailEntry::Limits] = [owner, texts]() -> QWidget* {
        ui::LimitationsSources s;
        s.texts = texts;
        // The limiter is built with the LAN server; its settings are read as it is now.
        if (auto limiter = owner->peek(rateLimiterProvider())) {
            // Capacity and refill are copied as numbers when the section is created; they do not
            // follow later rebuilds, while the connections and the configuration below do.
            s.bucketCapacity = limiter->capacity();
            s.refillPerSecond = limiter->refillPerSecond();
        } else {
            // With no limiter built, the numbers come from a default-constructed one, so the
            // section shows the class's own defaults without repeating them here.
            const RateLimiter defaults;
            s.bucketCapacity = defaults.capacity();
            s.refillPerSecond = defaults.refillPerSecond();
        }
        s.connections = connectionListProvider(*owner);
        s.config = configWatch(*owner);
        return new ui::LimitationsSection(std::move(s));
    };

    sources.sections[ui::RailEntry::Discovery] = [owner, texts]() -> QWidget* {
        ui::DiscoverySources s;
        s.texts = texts;
        s.config = configWatch(*owner);
        // A port is sent only for a server that is running. A controller that is built but whose
        // server is absent or stopped gives none, the same as a controller that failed to build.
        s.lanPort = [owner](QObject* context, std::function<void(const std::optional<int>&)> l) {
            l(std::nullopt);
            followBuilds<RestServerController>(
                *owner, restServerControllerProvider(), context,
                [l](std::shared_ptr<RestServerController> controller, QObject*) {
                    if (controller && controller->server() && controller->server()->isRunning())
                        l(static_cast<int>(controller->port()));
                    else
                        l(std::nullopt);
                },
                [l](const std::string&) { l(std::nullopt); });
        };
        s.mdns = [owner](QObject* context, std::function<void(const ui::Face<bool>&)> l) {
            l(ui::Face<bool>::loading());
            followBuilds<MdnsBroadcaster>(
                *owner, mdnsBroadcasterProvider(), context,
                [l](std::shared_ptr<MdnsBroadcaster> broadcaster, QObject* generation) {
                    // A null broadcaster is shown as not registered instead of being skipped, so
                    // the section leaves the loading face.
                    if (!broadcaster) {
                        l(ui::Face<bool>::of(false));
                        return;
                    }
                    l(ui::Face<bool>::of(broadcaster->isRegistered()));
                    // Held weakly so that the cleanup below does not keep a replaced broadcaster
                    // alive; if it is already gone, there is nothing left to unwatch.
                    std::weak_ptr<MdnsBroadcaster> weak = broadcaster;
                    // This is a plain callback identified by a number, not a Qt connection, so
                    // deleting the generation does not end it by itself.
                    const int id = broadcaster->watchRegistration(
                        [l](bool registered) { l(ui::Face<bool>::of(registered)); });
                    // Ties the callback to the generation by hand: followBuilds deletes the
                    // generation at the next build or with the context, and that removes the
                    // watch. Without it, the old broadcaster could go on calling a listener whose
                    // section is closed.
                    QObject::connect(generation, &QObject::destroyed, [weak, id] {
                        if (auto b = weak.lock()) b->unwatchRegistration(id);
                    });
                },
                [l](const std::string& e) { l(ui::Face<bool>::failed(e)); });
        };
        // A question asked on demand, not a watch: the section gets the text as it is at the
        // moment of the call, and an empty one when no broadcaster is built.
        s.mdnsFailure = [owner]() -> std::string {
            const auto broadcaster = owner->peek(mdnsBroadcasterProvider());
            return broadcaster ? broadcaster->lastFailure() : std::string();
        };
        return new ui::DiscoverySection(std::move(s));
    };
}

}  // namespace kelmor
