// Warnings of the component layer about unsafe configurations, written once
// per process each. The sink is stderr unless a handler is installed.
#pragma once

#include <functional>
#include <string>

namespace qorvel {

enum class TEngineWarning { DefaultServerPassword, DefaultTrafficPassword, Count };

using TEngineWarningHandler = std::function<void(const std::string& Message)>;

// Replaces the sink (nullptr restores stderr); returns the previous one.
TEngineWarningHandler SetEngineWarningHandler(TEngineWarningHandler Handler);
// Writes Message the first time Kind is warned of in this process.
void WarnOnce(TEngineWarning Kind, const std::string& Message);

}  // namespace qorvel
