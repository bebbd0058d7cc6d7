#include "platform/ax.hpp"

#include "platform/platform.hpp"

namespace ax {

bool trusted()
{
    auto accessibility = platform::services().accessibility;
    return accessibility && accessibility->trusted();
}

CaretSnapshot timeout_snapshot(std::string reason)
{
    CaretSnapshot s;
    s.reason = std::move(reason);
    s.trusted = trusted();
    return s;
}

}
