declare const __SERVICE_BASE__: string;

// The service's base address, fixed when the page is built.
export const serviceBase: string = __SERVICE_BASE__;
