// Sentences that say where secrets are kept name this platform's store.
export const SECRET_STORE: string = __VYR_SECRET_STORE__;
export const UPDATE_HOST: string = __VYR_UPDATE_HOST__;

const MAC = SECRET_STORE === "macOS Keychain";

export const TEXT = {
  repositoryCreated: `Encrypted repository created. Your passphrase is stored in ${SECRET_STORE}.`,
  passphraseNote: `Stored by Kopia in ${SECRET_STORE}. Vyr never writes it to local state.`,
  cloudCredentialsNote: `Credentials go to ${SECRET_STORE} and the backup process environment. They are never written to Vyr state or shown in reports.`,
  cloudDisconnected: MAC
    ? "Cloud automation and its Keychain credential were disconnected. Remote data was not deleted."
    : `Cloud automation and its credential in ${SECRET_STORE} were disconnected. Remote data was not deleted.`,
  remoteKeysNote: `Device keys and the repository key stay in ${SECRET_STORE}. The relay receives ciphertext, opaque object identifiers, sizes, and transfer timing.`,
  remoteEnrolled: `Remote target enrolled. Its repository key is protected by ${SECRET_STORE}.`,
};
