// Fake services for view tests: settings in memory and recorded command calls.
import { vi } from "vitest";

import type { Services, Settings } from "../frame/services";

export function fakeServices(overrides: Partial<Services> = {}) {
  let settings: Settings = { baseUrl: "http://svc", token: null, userName: null };
  const services: Services = {
    loadSettings: () => ({ ...settings }),
    saveSettings: vi.fn(async (next: Settings) => {
      settings = { ...next };
    }),
    apiBaseEditable: false,
    otpRequest: vi.fn(async () => null),
    otpVerify: vi.fn(async () => ({ token: "tok", user: { id: 1 } })),
    scopeStale: vi.fn(async () => []),
    scopeRegrant: vi.fn(async () => null),
    fetchClientFavorites: vi.fn(async () => ({ groups: [], all: [] })),
    favouritesDest: vi.fn(async (parent: string) => `${parent}/Client Favourites`),
    extractClientFavourites: vi.fn(async () => ({
      copied: [],
      missing: [],
      total_copied_bytes: 0,
      dest_dir: "",
    })),
    parseFavoritesCsv: vi.fn(async () => []),
    compressTier: vi.fn(async () => {
      throw "not used";
    }),
    createSession: vi.fn(async () => "s1"),
    uploadFiles: vi.fn(async () => []),
    planRename: vi.fn(async () => []),
    applyRename: vi.fn(async () => 0),
    openFolder: vi.fn(async () => null),
    openFiles: vi.fn(async () => null),
    message: vi.fn(async () => undefined),
    revealPath: vi.fn(async () => undefined),
    ...overrides,
  };
  return {
    services,
    signIn(token: string, userName: string | null = null) {
      settings = { ...settings, token, userName };
    },
    settings: () => settings,
  };
}
