#pragma once

#include <QPair>

class QObject;

namespace ICMPPing {
class IService;
}
namespace Traceroute {
class IService;
}

namespace ICMP {

class Factory
{
public:
    // The traceroute service (base port 1) first, the ping service second, both children of
    // parent. The flag is accepted for the callers' sake and has no effect.
    static QPair<Traceroute::IService *, ICMPPing::IService *> createNewServices(
        bool, QObject *parent);
};

} // namespace ICMP
