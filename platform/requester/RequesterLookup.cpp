/*
 * Gives the process-wide lookup: one DesktopEntryRequesterLookup with default options, built on
 * first use.
 */
#include "platform/requester/RequesterLookup.h"

#include "platform/requester/DesktopEntryRequesterLookup.h"

namespace platform::requester {

RequesterLookup& RequesterLookup::system() {
    static DesktopEntryRequesterLookup lookup;
    return lookup;
}

}  // namespace platform::requester
