/* A small host: loads the library, starts it with a host window and a
 * callback, prints every message and callback it hears for a few seconds,
 * reads the strings of every phone that arrives, then stops the library.
 * On a library built with the lab it first loads the lab file, if one is
 * given, then plugs a phone into port 0.4 after a second and pulls it out
 * again a second later, to show both directions.
 *
 *   plx_demo_host [path/to/libplx_core.so] [seconds] [lab.json]
 *
 * The library serves only the phones that the plx_core.ini beside it names
 * (its [VENDOR] section): give it a directory of its own with one, e.g.
 *
 *   mkdir -p demo && cp build/libplx_core.so demo/ && cp examples/station.ini demo/plx_core.ini
 *   build/plx_demo_host demo/libplx_core.so 3 examples/labs/h100_phone.json
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plx/plx_core.h"

typedef uint32_t (*OnCallFn)(int32_t, void*, void*);
typedef uintptr_t (*CreateWindowFn)(void);
typedef void (*DestroyWindowFn)(uintptr_t);
typedef uint32_t (*RegisterFn)(const char*);
typedef int (*WaitFn)(uintptr_t, uint32_t, PlxHostMessage*);
typedef int (*LabPlugFn)(const char*, const char*, int, const char*);
typedef int (*LabUnplugFn)(const char*);
typedef int (*LabLoadFileFn)(const char*);

static const char* const kNames[] = {PLX_MSG_INTERFACE_ARRIVAL, PLX_MSG_INTERFACE_REMOVAL,
                                     PLX_MSG_PROGRESS, PLX_MSG_STATUS};
#define NAME_COUNT (sizeof kNames / sizeof kNames[0])

static void PLX_STDCALL OnNotify(uintptr_t clientObject, const NotifyRecord* record) {
  (void)clientObject;
  printf("callback: %s device %u path %s product \"%s\" %s\n",
         record->eventType == PLX_EVENT_ARRIVAL ? "arrival" : "removal", record->deviceId,
         record->devicePath, record->productText, record->pidText);
  fflush(stdout);
}

static void* Symbol(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == NULL) fprintf(stderr, "missing symbol %s\n", name);
  return symbol;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "./libplx_core.so";
  const int seconds = argc > 2 ? atoi(argv[2]) : 3;
  const char* labFile = argc > 3 ? argv[3] : NULL;
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  OnCallFn onCall = (OnCallFn)Symbol(library, "HVXPLX_OnCall");
  CreateWindowFn createWindow = (CreateWindowFn)Symbol(library, "PLX_CreateHostWindow");
  DestroyWindowFn destroyWindow = (DestroyWindowFn)Symbol(library, "PLX_DestroyHostWindow");
  RegisterFn registerMessage = (RegisterFn)Symbol(library, "PLX_RegisterMessage");
  WaitFn waitMessage = (WaitFn)Symbol(library, "PLX_WaitHostMessage");
  if (!onCall || !createWindow || !destroyWindow || !registerMessage || !waitMessage) return 1;
  LabPlugFn labPlug = (LabPlugFn)dlsym(library, "plx_lab_plug");
  LabUnplugFn labUnplug = (LabUnplugFn)dlsym(library, "plx_lab_unplug");
  LabLoadFileFn labLoadFile = (LabLoadFileFn)dlsym(library, "plx_lab_load_file");
  if (labFile != NULL) {
    const int loaded = labLoadFile != NULL ? labLoadFile(labFile) : -1;
    printf("lab: load %s: %d\n", labFile, loaded);
    if (loaded != 0) return 1;
  }

  uint32_t numbers[NAME_COUNT];
  for (size_t i = 0; i < NAME_COUNT; ++i) numbers[i] = registerMessage(kNames[i]);

  StartParams start;
  memset(&start, 0, sizeof start);
  start.hostWindow = createWindow();
  start.clientObject = 1;
  start.callback = OnNotify;
  ResultRecord result = {0};
  uint32_t code = onCall(OP_START, &start, &result);
  printf("start: %u\n", code);
  if (code != PLX_RESULT_OK) return 1;

  for (int waited = 0; waited < seconds * 10; ++waited) {
    if (labPlug && waited == 10)
      printf("lab: plug H100 into 0.4: %d\n", labPlug("0.4", "H100", 2, "DEMO0004"));
    if (labUnplug && waited == 20) printf("lab: pull 0.4: %d\n", labUnplug("0.4"));
    PlxHostMessage message;
    if (waitMessage(start.hostWindow, 100, &message) != 1) continue;
    const char* name = "unknown";
    for (size_t i = 0; i < NAME_COUNT; ++i) {
      if (numbers[i] == message.message) name = kNames[i];
    }
    printf("message: %s device %lu type %ld\n", name, (unsigned long)message.wParam,
           (long)message.lParam);
    if (message.message == numbers[0]) {
      DeviceRequest request = {(uint16_t)message.wParam};
      DeviceStrings strings;
      memset(&strings, 0, sizeof strings);
      if (onCall(OP_GET_DEVICE_STRINGS, &request, &strings) == PLX_RESULT_OK) {
        printf("  device %u: \"%s\" %s %s\n", request.deviceId, strings.productText,
               strings.pidText, strings.pathText);
      }
    }
    fflush(stdout);
  }

  code = onCall(OP_STOP, NULL, &result);
  printf("stop: %u\n", code);
  destroyWindow(start.hostWindow);
  dlclose(library);
  return 0;
}
