// The event types a new event can take, in their groups, and the new-event form's record.
import type { EventRequest } from "../api/commands";
import type { PickerOption } from "./Picker";

export const EVENT_TYPE_GROUPS: { group: string; types: string[] }[] = [
  {
    group: "College & School Events",
    types: [
      "Annual Functions",
      "Batchsnaps",
      "Cultural Festival",
      "Convocation",
      "Dance Event",
      "Sports Festival",
      "Technical Festival",
    ],
  },
  {
    group: "Corporate",
    types: ["Annual Celebration", "Brand Launch", "Conference", "Convention", "Founders Day"],
  },
  {
    group: "Life Events",
    types: [
      "Annaprashan",
      "Anniversary",
      "Baby Showers",
      "Baptism",
      "Birthday",
      "Engagement",
      "Kids",
      "Maternity",
      "Memorial Service",
      "Newborn",
      "Pre-Wedding",
      "Thread Ceremony",
      "Wedding",
    ],
  },
  {
    group: "Other Events",
    types: [
      "Award Show",
      "Carnival",
      "Commercial",
      "Exhibition",
      "Fashion",
      "Festival",
      "Food",
      "Fundraiser",
      "Get-Together",
      "Live Performance",
      "Music Concert",
      "Party",
      "Photo Shoot",
      "Political Rally",
      "Portraits",
      "Product",
      "Religious Events",
      "Sports",
      "Trade Fair",
      "Wildlife",
      "Workshop",
    ],
  },
];

export const EVENT_TYPE_OPTIONS: PickerOption[] = [
  ...EVENT_TYPE_GROUPS.flatMap(({ group, types }) =>
    types.map((type) => ({ value: type, label: type, group })),
  ),
  { value: "Other", label: "Other (type your own)", group: "Anything else" },
];

export interface EventDraft {
  title: string;
  date: string;
  venue: string;
  type: string;
  customType: string;
  accessMode: "public" | "personal";
}

export function blankDraft(): EventDraft {
  return { title: "", date: "", venue: "", type: "Other", customType: "", accessMode: "public" };
}

/** The request the owner hands to `createEvent`: the custom type only for the type "Other". */
export function requestFromDraft(draft: EventDraft): EventRequest {
  return {
    title: draft.title,
    date: draft.date,
    venue: draft.venue,
    type: draft.type,
    customType: draft.type === "Other" ? draft.customType : null,
    accessMode: draft.accessMode,
  };
}

export const PRIVACY_MODES = [
  {
    mode: "public" as const,
    title: "Big Public Group",
    tag: "Recommended",
    line: "Members see what their invite tier allows",
  },
  {
    mode: "personal" as const,
    title: "Small Personal Group",
    tag: null,
    line: "Everyone sees every photo and folder",
  },
];
