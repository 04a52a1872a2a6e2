/*
 * Keeps what is recorded for each torrent in separate containers keyed by info hash, all behind
 * one mutex. Lookups hand out a shared_ptr copied under the lock, so an object stays alive for a
 * caller still using it after its entry is replaced or forgotten. Each call locks on its own, so
 * two calls in a row may see different states.
 */
#include "torrentclient/storage_registry.h"

namespace brindlemo::torrentclient {

namespace {

// What the registry holds for `ih` in `m`, or null; the caller holds mu_.
template <class T>
std::shared_ptr<T> EntryOf(const std::map<InfoHash, std::shared_ptr<T>>& m, const InfoHash& ih) {
  auto it = m.find(ih);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace

void StorageRegistry::Register(const InfoHash& ih, std::shared_ptr<StorageClient> client) {
  std::lock_guard lock(mu_);
  clients_[ih] = std::move(client);
}

void StorageRegistry::SetReadOnly(const InfoHash& ih, bool read_only) {
  std::lock_guard lock(mu_);
  if (read_only) {
    read_only_.insert(ih);
  } else {
    read_only_.erase(ih);
  }
}

void StorageRegistry::Forget(const InfoHash& ih) {
  // One lock covers all five erasures, so no other thread sees a torrent half forgotten. An entry
  // whose last owner is the registry is destroyed here with mu_ held, so its destructor must not
  // call back into the registry.
  std::lock_guard lock(mu_);
  clients_.erase(ih);
  opened_.erase(ih);
  latches_.erase(ih);
  plain_files_.erase(ih);
  read_only_.erase(ih);
}

void StorageRegistry::SetPlainFiles(const InfoHash& ih, std::shared_ptr<PlainFiles> files) {
  std::lock_guard lock(mu_);
  plain_files_[ih] = std::move(files);
}

std::shared_ptr<PlainFiles> StorageRegistry::PlainFilesOf(const InfoHash& ih) const {
  std::lock_guard lock(mu_);
  return EntryOf(plain_files_, ih);
}

void StorageRegistry::SetRemovalLatch(const InfoHash& ih, std::shared_ptr<RemovalLatch> latch) {
  std::lock_guard lock(mu_);
  latches_[ih] = std::move(latch);
}

std::shared_ptr<RemovalLatch> StorageRegistry::RemovalLatchFor(const InfoHash& ih) const {
  std::lock_guard lock(mu_);
  return EntryOf(latches_, ih);
}

std::shared_ptr<StorageClient> StorageRegistry::Find(const InfoHash& ih) const {
  std::lock_guard lock(mu_);
  return EntryOf(clients_, ih);
}

bool StorageRegistry::Knows(const InfoHash& ih) const {
  std::lock_guard lock(mu_);
  // Only the latch entry counts: Register or SetReadOnly alone does not make a torrent known.
  return latches_.count(ih) != 0;
}

bool StorageRegistry::ReadOnly(const InfoHash& ih) const {
  std::lock_guard lock(mu_);
  return read_only_.count(ih) > 0;
}

void StorageRegistry::SetOpened(const InfoHash& ih, std::shared_ptr<TorrentStorage> storage) {
  std::lock_guard lock(mu_);
  // Null removes the entry, which also lets go of the registry's share of the storage.
  if (storage) {
    opened_[ih] = std::move(storage);
  } else {
    opened_.erase(ih);
  }
}

std::shared_ptr<TorrentStorage> StorageRegistry::Opened(const InfoHash& ih) const {
  std::lock_guard lock(mu_);
  return EntryOf(opened_, ih);
}

}  // namespace brindlemo::torrentclient
