#pragma once

#include <cstdint>

#include "os/port.h"

namespace plx {

// A hidden window of a worker thread. Derived windows handle the registered
// messages of their thread; everything else goes to the default procedure.
class ThreadWindow : public os::WindowProcedure {
 public:
  virtual ~ThreadWindow();

  // Creates the hidden window on the calling thread; false on failure.
  virtual bool Create();
  // Destroys the window; the object may then be deleted.
  virtual void Destroy();

  os::WindowHandle Handle() const { return handle_; }

  os::LResult OnMessage(os::WindowHandle window, uint32_t message, os::WParam wParam,
                        os::LParam lParam) override;

 protected:
  // True when the message was handled, with its result.
  virtual bool HandleMessage(uint32_t message, os::WParam wParam, os::LParam lParam,
                      os::LResult& result) = 0;

 private:
  os::WindowHandle handle_ = 0;
};

}  // namespace plx
