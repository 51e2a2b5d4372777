declare const __VYR_SECRET_STORE__: string;
declare const __VYR_UPDATE_HOST__: string;
