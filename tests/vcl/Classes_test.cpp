// Classes_test.cpp - components and their owners, and the notification event.
// Of the class-library stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vcl/Classes.h"

namespace {

using Vcl::TComponent;
using Vcl::TNotifyEvent;
using Vcl::TObject;

// A component that records its destruction in a shared log.
class TLoggedComponent : public TComponent {
public:
  // The log is held by reference, so it must outlive the component. The tests declare it before
  // any owner for that reason.
  TLoggedComponent(TComponent* owner, std::string name, std::vector<std::string>& log)
      : TComponent(owner), FLog(log) {
    SetName(name);
  }
  // The name can still be read here because the base part is destroyed after this body. That is
  // also why an owner logs itself before the components it frees.
  ~TLoggedComponent() override { FLog.push_back(GetName()); }

private:
  std::vector<std::string>& FLog;
};

TEST(Component, AnOwnerFreesWhatItOwnsTheLastFirst) {
  std::vector<std::string> log;
  auto* owner = new TLoggedComponent(nullptr, "Owner", log);
  auto* first = new TLoggedComponent(owner, "First", log);
  // The pointer is not kept: First owns this component and frees it. It does not count among the
  // owner's components, which is why the count below is 2 and not 3.
  new TLoggedComponent(first, "Grandchild", log);
  new TLoggedComponent(owner, "Second", log);
  ASSERT_EQ(owner->GetComponentCount(), 2);
  EXPECT_EQ(owner->GetComponent(0), first);
  EXPECT_EQ(first->GetOwner(), owner);
  delete owner;
  // The owner's own destructor body runs first; then its components, last first, each with
  // what it owns.
  EXPECT_EQ(log, (std::vector<std::string>{"Owner", "Second", "First", "Grandchild"}));
}

TEST(Component, AComponentFreedBeforeItsOwnerLeavesTheOwnersList) {
  std::vector<std::string> log;
  // Declared after the log on purpose: the owner is destroyed first and frees Second, whose
  // destructor still writes to the log.
  TComponent owner(nullptr);
  auto* first = new TLoggedComponent(&owner, "First", log);
  auto* second = new TLoggedComponent(&owner, "Second", log);
  // The component must take itself off the owner's list, or the owner would delete it a second
  // time at the end of the test.
  delete first;
  ASSERT_EQ(owner.GetComponentCount(), 1);
  EXPECT_EQ(owner.GetComponent(0), second);
  // With one component left, 0 is the only valid index. Past the end and below zero the answer is
  // nullptr.
  EXPECT_EQ(owner.GetComponent(1), nullptr);
  EXPECT_EQ(owner.GetComponent(-1), nullptr);
  EXPECT_EQ(log, std::vector<std::string>{"First"});
}

TEST(Component, NameAndTagAreKeptAsGiven) {
  TComponent component(nullptr);
  EXPECT_EQ(component.GetName(), "");
  EXPECT_EQ(component.GetTag(), 0);
  EXPECT_EQ(component.GetOwner(), nullptr);
  component.SetName("KM1");
  component.SetTag(-7);
  EXPECT_EQ(component.GetName(), "KM1");
  EXPECT_EQ(component.GetTag(), -7);
}

// A form with two handlers of the notification event.
class THandlers : public TObject {
public:
  // Each handler fills its own list, so a test can tell which of the two was called and not just
  // that a call came.
  void CardActivate(TObject* sender) { Senders.push_back(sender); }
  void Other(TObject* sender) { Others.push_back(sender); }
  std::vector<TObject*> Senders;
  std::vector<TObject*> Others;
};

// An event without a handler may be called without asking Assigned first; the call simply returns.
TEST(NotifyEvent, WithoutAHandlerItIsNotAssignedAndCallingItDoesNothing) {
  const TNotifyEvent event;
  EXPECT_FALSE(event.Assigned());
  EXPECT_EQ(event.HandlerName(), "");
  TComponent sender(nullptr);
  event(&sender);
}

TEST(NotifyEvent, CallsTheBoundHandlerOfItsObjectWithTheSender) {
  THandlers form;
  TComponent sender(nullptr);
  // The method is fixed as a template argument, while the object and the handler's name are passed
  // at run time. The event is then called with the sender alone.
  const TNotifyEvent event = TNotifyEvent::Of<&THandlers::CardActivate>(&form, "CardActivate");
  ASSERT_TRUE(event.Assigned());
  event(&sender);
  EXPECT_EQ(form.Senders, std::vector<TObject*>{&sender});
  EXPECT_TRUE(form.Others.empty());
  EXPECT_EQ(event.HandlerName(), "CardActivate");
  EXPECT_EQ(event.Data(), &form);
}

TEST(NotifyEvent, TwoEventsAreEqualWhenTheyCallTheSameHandlerOfTheSameObject) {
  THandlers form, otherForm;
  const TNotifyEvent event = TNotifyEvent::Of<&THandlers::CardActivate>(&form, "CardActivate");
  // The name takes no part in equality: "Renamed" is equal because method and object agree, while
  // the next line has the same name and another method and is not.
  EXPECT_EQ(event, TNotifyEvent::Of<&THandlers::CardActivate>(&form, "Renamed"));
  EXPECT_FALSE(event == TNotifyEvent::Of<&THandlers::Other>(&form, "CardActivate"));
  EXPECT_FALSE(event == TNotifyEvent::Of<&THandlers::CardActivate>(&otherForm, "CardActivate"));
  EXPECT_FALSE(event == TNotifyEvent());
}

}  // namespace
