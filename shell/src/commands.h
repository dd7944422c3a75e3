// The Explorer commands: the root with its submenu, the six items, and the enumerator
// that hands the items out.
#pragma once

#include "com_object.h"
#include "settings.h"

#include <shobjidl.h>

#include <memory>
#include <vector>

namespace varmo::shell {

class MenuCommand final : public ComObject<MenuCommand, IExplorerCommand> {
 public:
  MenuCommand(std::shared_ptr<const MenuSettings> settings, MenuItemKind kind) noexcept
      : settings_(std::move(settings)), kind_(kind) {}

  HRESULT STDMETHODCALLTYPE GetTitle(IShellItemArray* items, LPWSTR* name) noexcept override;
  HRESULT STDMETHODCALLTYPE GetIcon(IShellItemArray* items, LPWSTR* icon) noexcept override;
  HRESULT STDMETHODCALLTYPE GetToolTip(IShellItemArray* items, LPWSTR* tip) noexcept override;
  HRESULT STDMETHODCALLTYPE GetCanonicalName(GUID* name) noexcept override;
  HRESULT STDMETHODCALLTYPE GetState(IShellItemArray* items, WINBOOL ok_to_be_slow,
                                     EXPCMDSTATE* state) noexcept override;
  HRESULT STDMETHODCALLTYPE Invoke(IShellItemArray* items, IBindCtx* bind) noexcept override;
  HRESULT STDMETHODCALLTYPE GetFlags(EXPCMDFLAGS* flags) noexcept override;
  HRESULT STDMETHODCALLTYPE EnumSubCommands(IEnumExplorerCommand** commands) noexcept override;

 private:
  const std::shared_ptr<const MenuSettings> settings_;
  const MenuItemKind kind_;
};

// The commands of one enumeration, shared by an enumerator and its clones; the last
// holder releases them.
class CommandList {
 public:
  CommandList() = default;
  CommandList(const CommandList&) = delete;
  CommandList& operator=(const CommandList&) = delete;
  ~CommandList() {
    for (IExplorerCommand* command : commands_) command->Release();
  }
  // Takes over the creation reference.
  void adopt(IExplorerCommand* command) { commands_.push_back(command); }
  const std::vector<IExplorerCommand*>& commands() const noexcept { return commands_; }

 private:
  std::vector<IExplorerCommand*> commands_;
};

class MenuCommandEnum final : public ComObject<MenuCommandEnum, IEnumExplorerCommand> {
 public:
  MenuCommandEnum(std::shared_ptr<const CommandList> list, ULONG index) noexcept
      : list_(std::move(list)), index_(index) {}

  HRESULT STDMETHODCALLTYPE Next(ULONG count, IExplorerCommand** commands, ULONG* fetched) noexcept override;
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) noexcept override;
  HRESULT STDMETHODCALLTYPE Reset() noexcept override;
  HRESULT STDMETHODCALLTYPE Clone(IEnumExplorerCommand** copy) noexcept override;

 private:
  ULONG size() const noexcept { return static_cast<ULONG>(list_->commands().size()); }

  const std::shared_ptr<const CommandList> list_;
  std::atomic<ULONG> index_;
};

// A new root command over the settings, asked for `riid`.
HRESULT create_root_command(std::shared_ptr<const MenuSettings> settings, REFIID riid, void** out);

}  // namespace varmo::shell
