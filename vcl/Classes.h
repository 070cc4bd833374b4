// Classes.h - the class library's base classes.
// TObject, TPersistent, TComponent and the notification event TNotifyEvent.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// The stand-in speaks the class library's manner, in C++: classes begin with T and fields with
// F; a property is a reader Get<Name> (or the field itself) and a writer Set<Name>; objects are
// made with new and freed with delete, a component by its owner. Nothing here throws.
namespace Vcl {

// The root of every class of the class library.
class TObject {
public:
  TObject() = default;
  virtual ~TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
};

struct TClassInfo;
struct TPropInfo;

// An object that the class library can store with a form through its published properties.
// Each class that publishes properties has its table (TypInfo.h) as its ClassInfo.
class TPersistent : public TObject {
public:
  static const TClassInfo ClassInfo;
};

// The class library's notification event: a handler bound to an object, called with the
// sender. It carries the name of its handler, by which a stored form records it and finds it
// again. An event without a handler is not Assigned, and calling it does nothing.
class TNotifyEvent {
public:
  // What a handler is called through: the bound object and the sender.
  using TCode = void (*)(void* data, TObject* sender);

  TNotifyEvent() = default;
  TNotifyEvent(void* data, TCode code, std::string handlerName)
      : FData(data), FCode(code), FHandlerName(std::move(handlerName)) {}

  // The handler `Method` (a method of T taking the sender) of `object`:
  //   TNotifyEvent::Of<&TMainForm::CardActivate>(form, "CardActivate")
  template <auto Method, typename T>
  static TNotifyEvent Of(T* object, std::string handlerName) {
    return TNotifyEvent(DataOf(object), &Call<T, Method>, std::move(handlerName));
  }
  // What Of binds `Method` of T through; a form's table of handlers lists it, so that an event
  // found again by its handler's name is the same handler as one that Of made.
  template <auto Method, typename T>
  static constexpr TCode CodeOf() {
    return &Call<T, Method>;
  }
  // What Of takes as the bound object for `object`: an object of the class library always as
  // its TObject, so that the form that holds a handler binds it without knowing its class.
  template <typename T>
  static void* DataOf(T* object) {
    if constexpr (std::is_base_of_v<TObject, T>)
      return static_cast<TObject*>(object);
    else
      return object;
  }

  bool Assigned() const { return FCode != nullptr; }
  void operator()(TObject* sender) const {
    if (FCode != nullptr) FCode(FData, sender);
  }

  void* Data() const { return FData; }
  TCode Code() const { return FCode; }
  const std::string& HandlerName() const { return FHandlerName; }

  // The same handler on the same object, whatever the names say.
  bool operator==(const TNotifyEvent& other) const { return FData == other.FData && FCode == other.FCode; }

private:
  template <typename T, auto Method>
  static void Call(void* data, TObject* sender) {
    if constexpr (std::is_base_of_v<TObject, T>)
      (static_cast<T*>(static_cast<TObject*>(data))->*Method)(sender);
    else
      (static_cast<T*>(data)->*Method)(sender);
  }

  void* FData = nullptr;
  TCode FCode = nullptr;
  std::string FHandlerName;
};

// A component: a persistent object with a name and a tag that may own other components. The
// owner frees what it owns when it is freed itself, the last owned first; a component freed
// before its owner leaves the owner's list.
class TComponent : public TPersistent {
public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;

  TComponent* GetOwner() const { return FOwner; }
  int GetComponentCount() const { return static_cast<int>(FComponents.size()); }
  // The owned component at `index`, 0 to GetComponentCount() - 1; null for any other index.
  TComponent* GetComponent(int index) const;

  const std::string& GetName() const { return FName; }
  // The name as given; whether it suits a stored form is for the form's reader to check.
  void SetName(const std::string& value) { FName = value; }
  std::int32_t GetTag() const { return FTag; }
  void SetTag(std::int32_t value) { FTag = value; }

  // Publishes Name and Tag.
  static const TClassInfo ClassInfo;

protected:
  // Published fields are protected, so that a class's property table can name them.
  std::string FName;
  std::int32_t FTag = 0;

private:
  static const TPropInfo PublishedProperties[];

  void InsertComponent(TComponent* component);
  void RemoveComponent(TComponent* component);

  TComponent* FOwner = nullptr;
  std::vector<TComponent*> FComponents;
};

}  // namespace Vcl
