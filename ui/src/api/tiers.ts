// The page's copy of the quality tiers.
import { formatKbOrMb } from "./format";
import type { QualityTier } from "./records";

export const TIER_IDS: readonly QualityTier[] = [
  "standard",
  "high_resolution",
  "maximum",
  "original",
];

export const TIER_LABELS: Readonly<Record<QualityTier, string>> = {
  standard: "Standard",
  high_resolution: "High Resolution",
  maximum: "Maximum",
  original: "Original",
};

/** Accepted size of a derivative per tier; "original" copies the source and has none. */
export const TIER_LIMITS: Readonly<Record<QualityTier, number | null>> = {
  standard: 600 * 1024,
  high_resolution: 2.5 * 1024 * 1024,
  maximum: 10 * 1024 * 1024,
  original: null,
};

export const DEFAULT_TIER: QualityTier = "standard";

/** "≤ 600 KB", "≤ 2.5 MB", "≤ 10 MB", or "no limit". */
export function tierLimitText(tier: QualityTier): string {
  const limit = TIER_LIMITS[tier];
  if (limit === null) return "no limit";
  return `≤ ${formatKbOrMb(limit).replace(/\.0 MB$/, " MB")}`;
}

/** The tiers as the views list them: in order, with their labels and limit texts. */
export const QUALITY_OPTIONS: { value: QualityTier; label: string; hint: string }[] = TIER_IDS.map(
  (id) => ({ value: id, label: TIER_LABELS[id], hint: tierLimitText(id) }),
);

/**
 * A stored quality value as a tier id for display. Only the two spellings of the high tier are
 * read as aliases here; everything else unknown is "standard".
 */
export function normalizeTier(value: string | null | undefined): QualityTier {
  switch (value) {
    case "high":
    case "hi_res":
      return "high_resolution";
    case "standard":
    case "high_resolution":
    case "maximum":
    case "original":
      return value;
    default:
      return DEFAULT_TIER;
  }
}
