// Which fiscal provider serves a job: a fiscal outbox job names its provider by kind, and the
// kind of the sales fiscalised now is the Rahmat module's.
#pragma once

#include <memory>
#include <string>

namespace kelmor {

class FiscalProvider;

// The kind new sales are fiscalised with, and the one a sweep flushes when none is set.
std::string defaultFiscalProviderKind();

// The provider of a job's provider kind: "FDS" the FDS provider, "RAHMAT" the Rahmat provider.
// Any other kind (the stored text is compared exactly) is logged as unknown and served by the
// Rahmat provider, so that an odd row is still tried instead of stuck.
std::shared_ptr<FiscalProvider> fiscalProviderOfKind(const std::string& kind,
                                                     const std::shared_ptr<FiscalProvider>& rahmat,
                                                     const std::shared_ptr<FiscalProvider>& fds);

}  // namespace kelmor
