// Stateless questions about the device tree and the USB hubs: which device
// owns an interface path, which hub port it hangs on, its descriptors as the
// hub reads them, its registry properties. Every call opens and closes its
// own handles, so calls may run on several threads at once.
//
// The work is split by job: walks of the device tree (usb_device_tree.h),
// the hub's port requests (usb_hub_requests.h), descriptors and strings
// (usb_descriptors.h). UsbUtility names them all under one scope.
#pragma once

#include "discovery/usb_descriptors.h"
#include "discovery/usb_device_tree.h"
#include "discovery/usb_hub_requests.h"
#include "discovery/usb_results.h"

namespace plx {

class UsbUtility : public UsbDeviceTree, public UsbHubRequests, public UsbDescriptors {};

}  // namespace plx
