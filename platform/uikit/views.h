#pragma once
// The few view objects the host's start-up touches: the main screen, a window,
// a plain view controller and views with tags.
//
// Thread-safety: main thread only, like the objects they stand in for.

#include <atomic>
#include <memory>
#include <string>

namespace quorvi::uikit {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The display the application runs on. The desktop host has one screen whose
// size is that of a common phone, in points.
class Screen {
 public:
  [[nodiscard]] static const Screen& main();
  [[nodiscard]] Rect bounds() const { return bounds_; }

 private:
  Rect bounds_{0, 0, 390, 844};
};

enum class Color { kClear, kSystemBackground };

class View {
 public:
  explicit View(Rect frame = {}) : frame_(frame) {}
  virtual ~View() = default;

  [[nodiscard]] Rect frame() const { return frame_; }
  void setFrame(Rect frame) { frame_ = frame; }
  // 0 when the view has no tag.
  [[nodiscard]] int tag() const { return tag_; }
  void setTag(int tag) { tag_ = tag; }
  [[nodiscard]] Color backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(Color color) { backgroundColor_ = color; }

 private:
  Rect frame_;
  int tag_ = 0;
  Color backgroundColor_ = Color::kClear;
};

// Root views are tagged per process 1, 11, 21, ...; a UI runtime takes each new
// root view's tag from here. Thread-safe.
class RootTagSequence {
 public:
  [[nodiscard]] int next() { return next_.fetch_add(10); }
  // The process-wide sequence.
  [[nodiscard]] static RootTagSequence& shared();

 private:
  std::atomic<int> next_{1};
};

class ViewController {
 public:
  [[nodiscard]] const std::shared_ptr<View>& view() const { return view_; }
  void setView(std::shared_ptr<View> view) { view_ = std::move(view); }

 private:
  std::shared_ptr<View> view_;
};

// Receives the window scene's geometry changes.
class SceneDelegate {
 public:
  virtual ~SceneDelegate() = default;
  virtual void windowSceneDidUpdateCoordinateSpace() = 0;
};

// The scene a window belongs to. Holds its delegate weakly, as the platform
// does.
class WindowScene {
 public:
  void setDelegate(std::weak_ptr<SceneDelegate> delegate) { delegate_ = std::move(delegate); }
  [[nodiscard]] std::shared_ptr<SceneDelegate> delegate() const { return delegate_.lock(); }
  // Tells the delegate, if any, that the geometry changed.
  void updateCoordinateSpace() const {
    if (auto d = delegate()) d->windowSceneDidUpdateCoordinateSpace();
  }

 private:
  std::weak_ptr<SceneDelegate> delegate_;
};

class Window : public View {
 public:
  explicit Window(Rect frame) : View(frame), scene_(std::make_shared<WindowScene>()) {}

  [[nodiscard]] const std::shared_ptr<ViewController>& rootViewController() const {
    return rootViewController_;
  }
  void setRootViewController(std::shared_ptr<ViewController> controller) {
    rootViewController_ = std::move(controller);
  }
  [[nodiscard]] const std::shared_ptr<WindowScene>& windowScene() const { return scene_; }

  void makeKeyAndVisible() {
    keyWindow_ = true;
    hidden_ = false;
  }
  [[nodiscard]] bool isKeyWindow() const { return keyWindow_; }
  [[nodiscard]] bool isHidden() const { return hidden_; }

 private:
  std::shared_ptr<ViewController> rootViewController_;
  std::shared_ptr<WindowScene> scene_;
  bool keyWindow_ = false;
  bool hidden_ = true;
};

}  // namespace quorvi::uikit
