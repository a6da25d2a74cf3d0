/*
 * Builds the concrete traceroute and ping services and hands them out as interface pointers,
 * hiding the concrete types from callers.
 */
#include "icmpfactory.h"

#include "icmpping.h"
#include "traceroute.h"

namespace ICMP {

QPair<Traceroute::IService *, ICMPPing::IService *> Factory::createNewServices(
    bool, QObject *parent)
{
    return qMakePair<Traceroute::IService *, ICMPPing::IService *>(
        new Traceroute::SingleCommandService(1, parent),
        new ICMPPing::SingleCommandService(parent));
}

} // namespace ICMP
